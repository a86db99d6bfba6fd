// What a .NET Core / .NET 5+ project gets from lib/net46: the assembly must reference mscorlib alone
// (which those runtimes forward to their own types) and use only types of .NET Standard 2.0, as listed
// by the type forwarders of a netstandard.dll facade.
//   ApiSurface.exe Korvel.Analysis.dll netstandard.dll
using System;
using System.Collections.Generic;
using System.Linq;
using Mono.Cecil;

static class ApiSurface
{
    static int Main(string[] args)
    {
        var standard = new HashSet<string>(ModuleDefinition.ReadModule(args[1]).ExportedTypes.Select(t => t.FullName));
        var module = ModuleDefinition.ReadModule(args[0]);
        var references = module.AssemblyReferences.Select(r => r.Name).ToList();
        var used = module.GetTypeReferences().Select(t => t.FullName).Distinct().OrderBy(n => n).ToList();
        var outside = used.Where(n => !standard.Contains(n)).ToList();
        Console.WriteLine("references: " + string.Join(", ", references) + "; " + used.Count + " types used, " +
                          module.GetMemberReferences().Count() + " members");
        if (!references.SequenceEqual(new[] { "mscorlib" }))
        {
            Console.Error.WriteLine("FAILED: the assembly references more than mscorlib");
            return 1;
        }
        if (outside.Count > 0)
        {
            Console.Error.WriteLine("FAILED: types outside .NET Standard 2.0: " + string.Join(", ", outside));
            return 1;
        }
        Console.WriteLine("every type used is in .NET Standard 2.0");
        return 0;
    }
}
