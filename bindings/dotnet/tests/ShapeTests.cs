using System;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Korvel.Tests
{
    [TestFixture]
    public class ShapeTests
    {
        private const BindingFlags Declared =
            BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance | BindingFlags.Static | BindingFlags.DeclaredOnly;

        private static readonly Type T = typeof(Analysis);

        // What a caller or a derived class can see: public and protected members.
        private static bool Visible(MethodBase m)
        {
            return m.IsPublic || m.IsFamily || m.IsFamilyOrAssembly;
        }

        private static string Signature(MethodBase m)
        {
            string access = m.IsPublic ? "public" : "protected";
            string modifiers = (m.IsStatic ? " static" : "") + (m.IsVirtual && !m.IsFinal ? " virtual" : "");
            var method = m as MethodInfo;
            string result = method != null ? " " + method.ReturnType.Name : "";
            string parameters = string.Join(", ", m.GetParameters().Select(p => p.ParameterType.Name + " " + p.Name));
            return access + modifiers + result + " " + m.Name + "(" + parameters + ")";
        }

        [Test]
        public void ClassAndAssembly()
        {
            Assert.AreEqual("Korvel.Analysis", T.FullName);
            Assert.IsTrue(T.IsPublic);
            Assert.IsTrue(T.IsClass);
            Assert.IsFalse(T.IsSealed);
            Assert.IsFalse(T.IsAbstract);
            Assert.AreEqual(typeof(object), T.BaseType);
            CollectionAssert.AreEqual(new[] { typeof(IDisposable) }, T.GetInterfaces());
            Assert.AreEqual("Korvel.Analysis", T.Assembly.GetName().Name);

            var cls = (CLSCompliantAttribute)Attribute.GetCustomAttribute(T.Assembly, typeof(CLSCompliantAttribute));
            Assert.IsNotNull(cls);
            Assert.IsTrue(cls.IsCompliant);
            var com = (ComVisibleAttribute)Attribute.GetCustomAttribute(T.Assembly, typeof(ComVisibleAttribute));
            Assert.IsNotNull(com);
            Assert.IsFalse(com.Value);
            // Analysis, and beside it the estimators with their settings.
            CollectionAssert.AreEquivalent(
                new[] { T, typeof(Estimation), typeof(F0Settings), typeof(CheapTrickSettings), typeof(D4CSettings), typeof(F0Contour),
                        typeof(TelephoneBandCheck) },
                T.Assembly.GetExportedTypes());
        }

        [Test]
        public void PublicAndProtectedMembers()
        {
            string[] expected =
            {
                "public .ctor(Int16[] samplesS, Int32 frequency)",
                "public .ctor(Single[] samplesF, Int32 frequency)",
                "public Double[] F0()",
                "public static Double Mean(Double[] data)",
                "public static Double Skewness(Double[] data, Double mean)",
                "public Void Dispose()",
                "protected virtual Void Dispose(Boolean disposing)",
                "protected virtual Void Finalize()",
            };
            var actual = T.GetConstructors(Declared).Cast<MethodBase>().Concat(T.GetMethods(Declared)).Where(Visible).Select(Signature);
            CollectionAssert.AreEquivalent(expected, actual);
            Assert.IsEmpty(T.GetProperties(Declared));
            Assert.IsEmpty(T.GetEvents(Declared));
            Assert.That(T.GetFields(Declared), Is.All.Matches<FieldInfo>(f => f.IsPrivate && !f.IsStatic));
        }

        [Test]
        public void DisposalMembers()
        {
            InterfaceMapping map = T.GetInterfaceMap(typeof(IDisposable));
            Assert.AreEqual(T.GetMethod("Dispose", Type.EmptyTypes), map.TargetMethods.Single());

            MethodInfo disposing = T.GetMethod("Dispose", BindingFlags.Instance | BindingFlags.NonPublic, null, new[] { typeof(bool) }, null);
            Assert.AreEqual(T, disposing.DeclaringType);
            Assert.IsTrue(disposing.IsFamily && disposing.IsVirtual && !disposing.IsFinal);
            Assert.AreEqual(disposing, disposing.GetBaseDefinition(), "Dispose(bool) is introduced by Analysis");

            MethodInfo finalizer = T.GetMethod("Finalize", BindingFlags.Instance | BindingFlags.NonPublic | BindingFlags.DeclaredOnly);
            Assert.IsNotNull(finalizer, "Analysis declares a finaliser");
            Assert.AreEqual(typeof(object), finalizer.GetBaseDefinition().DeclaringType);
        }
    }
}
