using System;
using System.Linq;
using System.Threading;
using NUnit.Framework;

namespace Korvel.Tests
{
    [TestFixture]
    public class ContourTests
    {
        private static long[] Bits(double[] values)
        {
            return values.Select(BitConverter.DoubleToInt64Bits).ToArray();
        }

        private static Analysis Create(Reference r)
        {
            return r.Shorts != null ? new Analysis(r.Shorts, r.Rate) : new Analysis(r.Floats, r.Rate);
        }

        // Same library, same operations: the .NET path must reproduce the C++ API's bits.
        [TestCase("int16")]
        [TestCase("float")]
        public void ContourEqualsTheCppLibrarys(string name)
        {
            Reference r = Reference.Load(name);
            int voiced = r.F0.Count(v => v != 0);
            Assert.That(voiced, Is.GreaterThan(r.F0.Length / 2), "the reference should be mostly voiced");
            Assert.That(voiced, Is.LessThan(r.F0.Length), "the reference should have unvoiced frames");
            using (Analysis a = Create(r))
            {
                CollectionAssert.AreEqual(Bits(r.F0), Bits(a.F0()));
                CollectionAssert.AreEqual(Bits(r.F0), Bits(a.F0()), "a second estimation must give the same contour");
            }
        }

        [TestCase(0, 16000, 1)]
        [TestCase(400, 16000, 6)]
        [TestCase(16000, 16000, 201)]
        [TestCase(22050, 44100, 101)]
        public void OneValuePerFiveMilliseconds(int length, int rate, int frames)
        {
            short[] tone = Signals.Tone(length, rate);
            using (var a = new Analysis(tone, rate))
            {
                double[] f0 = a.F0();
                Assert.AreEqual(frames, f0.Length);
                if (length * 1000 < 35 * rate)
                {
                    Assert.That(f0, Is.All.EqualTo(0.0), "shorter than 35 ms: unvoiced");
                }
                else
                {
                    Assert.AreEqual(200.0, f0[f0.Length / 2], 2.0);
                }
            }
        }

        [Test]
        public void TwoObjectsOnTwoThreadsAtOnce()
        {
            Reference[] references = { Reference.Load("int16"), Reference.Load("float") };
            var results = new double[2][][];
            var errors = new Exception[2];
            using (var start = new Barrier(2))
            using (Analysis first = Create(references[0]), second = Create(references[1]))
            {
                Analysis[] analyses = { first, second };
                var threads = new Thread[2];
                for (int i = 0; i < 2; i++)
                {
                    int k = i;
                    threads[k] = new Thread(() =>
                    {
                        try
                        {
                            start.SignalAndWait();
                            results[k] = Enumerable.Range(0, 3).Select(_ => analyses[k].F0()).ToArray();
                        }
                        catch (Exception e)
                        {
                            errors[k] = e;
                        }
                    });
                    threads[k].Start();
                }
                foreach (Thread t in threads)
                {
                    t.Join();
                }
            }
            for (int k = 0; k < 2; k++)
            {
                Assert.IsNull(errors[k], "thread " + k);
                foreach (double[] f0 in results[k])
                {
                    CollectionAssert.AreEqual(Bits(references[k].F0), Bits(f0), "thread " + k);
                }
            }
        }
    }
}
