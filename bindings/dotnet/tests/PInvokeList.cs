using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Korvel.Tests
{
    /// <summary>
    /// Lists the native entry points of Korvel.Analysis.dll by reflection, one per line, sorted:
    /// "name return-type parameter-types..." with the runtime's type names (Int32&amp; for an out int).
    /// Fails when a declaration is not what the native library needs: library "korvel", exact spelling,
    /// cdecl, no hidden conversion of the return value, and no entry point declared twice.
    /// Usage: PInvokeList.exe Korvel.Analysis.dll OUTPUT
    /// </summary>
    public static class PInvokeList
    {
        public static int Main(string[] args)
        {
            if (args.Length != 2)
            {
                Console.Error.WriteLine("usage: PInvokeList.exe ASSEMBLY OUTPUT");
                return 2;
            }
            // Reflection only: nothing is called, so the native library need not be loadable here.
            Assembly assembly = Assembly.LoadFrom(args[0]);
            var lines = new List<string>();
            var problems = new List<string>();
            const BindingFlags all = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static |
                                     BindingFlags.Instance | BindingFlags.DeclaredOnly;
            foreach (Type type in assembly.GetTypes())
            {
                foreach (MethodInfo method in type.GetMethods(all))
                {
                    var import = (DllImportAttribute)Attribute.GetCustomAttribute(method, typeof(DllImportAttribute));
                    if (import == null)
                    {
                        continue;
                    }
                    string name = import.EntryPoint ?? method.Name;
                    string where = type.FullName + "." + method.Name;
                    if (import.Value != "korvel")
                    {
                        problems.Add(where + ": library \"" + import.Value + "\", not \"korvel\"");
                    }
                    if (!import.ExactSpelling)
                    {
                        problems.Add(where + ": ExactSpelling is off (the runtime would also try " + name + "A/W)");
                    }
                    if (import.CallingConvention != CallingConvention.Cdecl)
                    {
                        problems.Add(where + ": calling convention " + import.CallingConvention + ", not Cdecl");
                    }
                    if (!import.PreserveSig)
                    {
                        problems.Add(where + ": PreserveSig is off");
                    }
                    var parts = new List<string> { name, method.ReturnType.Name };
                    parts.AddRange(method.GetParameters().Select(p => p.ParameterType.Name));
                    lines.Add(string.Join(" ", parts));
                }
            }
            lines.Sort(StringComparer.Ordinal);
            foreach (var group in lines.GroupBy(l => l.Split(' ')[0]).Where(g => g.Count() > 1))
            {
                problems.Add(group.Key + " is declared " + group.Count() + " times");
            }
            if (lines.Count == 0)
            {
                problems.Add("no native entry point found in " + args[0]);
            }
            foreach (string problem in problems)
            {
                Console.Error.WriteLine(problem);
            }
            File.WriteAllText(args[1], string.Join("\n", lines) + "\n");
            Console.WriteLine("{0} native entry points", lines.Count);
            return problems.Count == 0 ? 0 : 1;
        }
    }
}
