using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Threading;
using NUnit.Framework;

namespace Korvel.Tests
{
    /// <summary>Misuse from several threads (it must cost waiting, not the process), and the native memory
    /// reported to the garbage collector.</summary>
    [TestFixture]
    public class MisuseTests
    {
        private static long[] Bits(double[] values)
        {
            return values.Select(BitConverter.DoubleToInt64Bits).ToArray();
        }

        // Runs `body` on `count` threads released together; returns what each thread threw (or null).
        private static Exception[] OnThreads(int count, Action<int> body)
        {
            var errors = new Exception[count];
            using (var start = new Barrier(count))
            {
                var threads = Enumerable.Range(0, count).Select(k => new Thread(() =>
                {
                    try
                    {
                        start.SignalAndWait();
                        body(k);
                    }
                    catch (Exception e)
                    {
                        errors[k] = e;
                    }
                })).ToList();
                threads.ForEach(t => t.Start());
                threads.ForEach(t => t.Join());
            }
            return errors;
        }

        [Test]
        public void ThreadsCallingF0OnOneObjectTakeTurns()
        {
            Reference reference = Reference.Load("int16");
            var results = new List<double[]>[4];
            using (var a = new Analysis(reference.Shorts, reference.Rate))
            {
                Exception[] errors = OnThreads(4, k =>
                {
                    results[k] = new List<double[]>();
                    for (int i = 0; i < 5; i++)
                    {
                        results[k].Add(a.F0());
                    }
                });
                CollectionAssert.AreEqual(new Exception[4], errors);
            }
            foreach (double[] f0 in results.SelectMany(r => r))
            {
                CollectionAssert.AreEqual(Bits(reference.F0), Bits(f0));
            }
        }

        [Test]
        public void DisposeWhileF0RunsWaitsForIt()
        {
            Reference reference = Reference.Load("float");
            for (int round = 0; round < 10; round++)
            {
                var a = new Analysis(reference.Floats, reference.Rate);
                var contours = new List<double[]>();
                Exception ended = null;
                using (var first = new ManualResetEventSlim())
                {
                    // One thread estimates until the object is gone; the other disposes once the first contour is
                    // there, so that the disposal meets an estimation in progress or about to start.
                    Exception[] errors = OnThreads(2, k =>
                    {
                        if (k == 0)
                        {
                            try
                            {
                                while (true)
                                {
                                    contours.Add(a.F0());
                                    first.Set();
                                }
                            }
                            catch (ObjectDisposedException e)
                            {
                                ended = e;
                            }
                            finally
                            {
                                first.Set();
                            }
                        }
                        else
                        {
                            first.Wait();
                            a.Dispose();
                        }
                    });
                    CollectionAssert.AreEqual(new Exception[2], errors);
                }
                Assert.IsNotNull(ended, "F0 after Dispose must throw ObjectDisposedException");
                Assert.GreaterOrEqual(contours.Count, 1);
                foreach (double[] f0 in contours)
                {
                    CollectionAssert.AreEqual(Bits(reference.F0), Bits(f0));
                }
                Assert.Throws<ObjectDisposedException>(() => a.F0());
                Assert.AreEqual(0, Native.LiveObjects);
            }
        }

        [Test]
        public void ConcurrentDisposalsReleaseOnce()
        {
            CountingAnalysis.Reset();
            var a = new CountingAnalysis(Signals.Tone(1600, 16000), 16000);
            CollectionAssert.AreEqual(new Exception[8], OnThreads(8, k => a.Dispose()));
            Assert.AreEqual(8, CountingAnalysis.DisposeCalls);
            Assert.AreEqual(0, Native.LiveObjects);
        }

        [Test]
        public void NativeMemoryIsReportedWhileHeld()
        {
            Native.CollectAll();
            long before = NativeMethods.ReportedMemory;
            // 16000 samples: 128000 bytes of signal; 201 frames of contour and frame times: 3216 bytes.
            using (var a = new Analysis(new short[16000], 16000))
            {
                Assert.AreEqual(before + 128000 + 3216, NativeMethods.ReportedMemory);
                using (var b = new Analysis(new float[0], 8000))
                {
                    Assert.AreEqual(before + 131216 + 16, NativeMethods.ReportedMemory, "an empty signal has one frame");
                }
                a.F0();
                Assert.AreEqual(before + 131216, NativeMethods.ReportedMemory);
            }
            Assert.AreEqual(before, NativeMethods.ReportedMemory);
            Assert.Throws<ArgumentException>(() => new Analysis(new[] { 1f, float.PositiveInfinity }, 16000));
            Assert.Throws<ArgumentOutOfRangeException>(() => new Analysis(new short[4], -1));
            Assert.AreEqual(before, NativeMethods.ReportedMemory, "a failed constructor reports nothing");

            // Undisposed objects: reported until the finaliser releases them.
            var thread = new Thread(() => Abandon(20));
            thread.Start();
            thread.Join();
            Assert.AreEqual(before + 20 * 6736, NativeMethods.ReportedMemory);
            Native.CollectAll();
            Assert.AreEqual(before, NativeMethods.ReportedMemory);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void Abandon(int count)
        {
            for (int i = 0; i < count; i++)
            {
                // 800 samples at 8 kHz: 6400 bytes, and 21 frames (336 bytes).
                new Analysis(new short[800], 8000).GetHashCode();
            }
        }
    }
}
