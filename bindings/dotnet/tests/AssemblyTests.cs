using System;
using System.Linq;
using System.Reflection;
using System.Runtime.Versioning;
using NUnit.Framework;

namespace Korvel.Tests
{
    // What tools read from the assembly's metadata: its strong name, the framework it targets, and
    // the versions and notices that Explorer, NuGet and the GAC show.
    [TestFixture]
    public class AssemblyTests
    {
        private static readonly Assembly A = typeof(Analysis).Assembly;

        private static T Attribute<T>() where T : Attribute
        {
            return (T)A.GetCustomAttributes(typeof(T), false).Single();
        }

        [Test]
        public void StrongNamedWithTheProjectsKey()
        {
            byte[] token = A.GetName().GetPublicKeyToken();
            Assert.AreEqual("32390fd322233156", string.Concat(token.Select(b => b.ToString("x2"))));
            StringAssert.Contains("PublicKeyToken=32390fd322233156", A.FullName);
        }

        [Test]
        public void TargetsDotNetFramework46()
        {
            var target = Attribute<TargetFrameworkAttribute>();
            Assert.AreEqual(".NETFramework,Version=v4.6", target.FrameworkName);
            Assert.AreEqual(".NET Framework 4.6", target.FrameworkDisplayName);
        }

        [Test]
        public void VersionsAndNotices()
        {
            Version version = A.GetName().Version;
            Assert.AreEqual(version.ToString(), Attribute<AssemblyFileVersionAttribute>().Version);
            Assert.AreEqual(version.ToString(3), Attribute<AssemblyInformationalVersionAttribute>().InformationalVersion);
            StringAssert.Contains("The Korvel developers", Attribute<AssemblyCopyrightAttribute>().Copyright);
            StringAssert.Contains("MIT", Attribute<AssemblyCopyrightAttribute>().Copyright);
            Assert.AreEqual("The Korvel developers", Attribute<AssemblyCompanyAttribute>().Company);
        }
    }
}
