using System;
using System.Runtime.CompilerServices;
using System.Threading;
using NUnit.Framework;

namespace Korvel.Tests
{
    [TestFixture]
    public class DisposalTests
    {
        [SetUp]
        public void StartFromNoLiveObjects()
        {
            Native.CollectAll();
            CountingAnalysis.Reset();
            Assert.AreEqual(0, Native.LiveObjects, "native objects left by earlier tests");
        }

        [Test]
        public void DisposeReleasesOnceAndTheFinaliserNeverRuns()
        {
            UseAndDisposeTwice();
            Assert.AreEqual(2, CountingAnalysis.DisposeCalls);
            Native.CollectAll();
            Assert.AreEqual(0, CountingAnalysis.FinaliseCalls);
            Assert.AreEqual(0, Native.LiveObjects);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void UseAndDisposeTwice()
        {
            var a = new CountingAnalysis(Signals.Tone(1600, 16000), 16000);
            Assert.AreEqual(1, Native.LiveObjects);
            Assert.AreEqual(21, a.F0().Length);
            a.Dispose();
            Assert.AreEqual(0, Native.LiveObjects);
            a.Dispose();
            Assert.AreEqual(0, Native.LiveObjects, "a second Dispose must not release again");
        }

        [Test]
        public void TheFinaliserReleasesAbandonedObjects()
        {
            // On a thread of their own, so that no stack slot of this one can keep them reachable.
            var thread = new Thread(() => Abandon(100));
            thread.Start();
            thread.Join();
            Assert.AreEqual(100, Native.LiveObjects);
            Native.CollectAll();
            Assert.AreEqual(0, Native.LiveObjects);
            Assert.AreEqual(50, CountingAnalysis.FinaliseCalls);
            Assert.AreEqual(0, CountingAnalysis.DisposeCalls);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void Abandon(int count)
        {
            short[] shorts = Signals.Tone(800, 16000);
            var floats = new float[800];
            for (int i = 0; i < count; i++)
            {
                // Half plain, half derived: the finaliser must release both.
                Analysis a = i % 2 == 0 ? new Analysis(shorts, 16000) : new CountingAnalysis(floats, 16000);
                if (i % 10 == 0)
                {
                    a.F0();
                }
            }
        }

        [Test]
        public void AFailedConstructorDisposesItself()
        {
            FailToConstruct();
            Assert.AreEqual(4, CountingAnalysis.DisposeCalls);
            Native.CollectAll();
            Assert.AreEqual(0, CountingAnalysis.FinaliseCalls, "disposal must have suppressed finalisation");
            Assert.AreEqual(0, Native.LiveObjects);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void FailToConstruct()
        {
            Assert.Throws<ArgumentNullException>(() => new CountingAnalysis((short[])null, 16000));
            Assert.Throws<ArgumentNullException>(() => new CountingAnalysis((float[])null, 16000));
            Assert.Throws<ArgumentOutOfRangeException>(() => new CountingAnalysis(new short[10], 0));
            // Rejected by the native constructor.
            Assert.Throws<ArgumentException>(() => new CountingAnalysis(new[] { 0f, float.NaN }, 16000));
        }
    }
}
