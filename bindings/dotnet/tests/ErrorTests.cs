using System;
using NUnit.Framework;

namespace Korvel.Tests
{
    [TestFixture]
    public class ErrorTests
    {
        [Test]
        public void NullArrays()
        {
            var cases = new[]
            {
                Tuple.Create<TestDelegate, string>(() => new Analysis((short[])null, 16000), "samplesS"),
                Tuple.Create<TestDelegate, string>(() => new Analysis((float[])null, 16000), "samplesF"),
                Tuple.Create<TestDelegate, string>(() => new Analysis((short[])null, 0), "samplesS"),
                Tuple.Create<TestDelegate, string>(() => Analysis.Mean(null), "data"),
                Tuple.Create<TestDelegate, string>(() => Analysis.Skewness(null, 0.0), "data"),
            };
            foreach (var c in cases)
            {
                Assert.AreEqual(c.Item2, Assert.Throws<ArgumentNullException>(c.Item1).ParamName);
            }
        }

        [TestCase(0)]
        [TestCase(-1)]
        [TestCase(int.MinValue)]
        public void RateMustBePositive(int rate)
        {
            foreach (TestDelegate create in new TestDelegate[] { () => new Analysis(new short[100], rate), () => new Analysis(new float[100], rate) })
            {
                var e = Assert.Throws<ArgumentOutOfRangeException>(create);
                Assert.AreEqual("frequency", e.ParamName);
                Assert.AreEqual(rate, e.ActualValue);
            }
        }

        [TestCase(float.NaN, 0)]
        [TestCase(float.PositiveInfinity, 5)]
        [TestCase(float.NegativeInfinity, 9)]
        public void NonFiniteSamples(float value, int index)
        {
            var samples = new float[10];
            samples[index] = value;
            var e = Assert.Throws<ArgumentException>(() => new Analysis(samples, 16000));
            Assert.AreEqual("samplesF", e.ParamName);
            StringAssert.Contains("sample " + index + " ", e.Message);
        }

        [Test]
        public void UseAfterDispose()
        {
            var a = new Analysis(new short[1600], 16000);
            a.Dispose();
            Assert.AreEqual(typeof(Analysis).FullName, Assert.Throws<ObjectDisposedException>(() => a.F0()).ObjectName);
            Assert.DoesNotThrow(a.Dispose);
            Assert.Throws<ObjectDisposedException>(() => a.F0());
        }

        // Native failures that .NET cannot provoke on demand (memory exhaustion, over-long signals) go through
        // the same translation; the descriptions come from the native library, so its codes must agree.
        [TestCase(NativeMethods.ErrorInvalidArgument, typeof(ArgumentException), "invalid argument")]
        [TestCase(NativeMethods.ErrorLength, typeof(ArgumentException), "length out of range")]
        [TestCase(NativeMethods.ErrorDisposed, typeof(ObjectDisposedException), "object already disposed")]
        [TestCase(NativeMethods.ErrorOutOfMemory, typeof(OutOfMemoryException), "out of memory")]
        [TestCase(NativeMethods.ErrorInternal, typeof(InvalidOperationException), "internal error")]
        [TestCase(77, typeof(InvalidOperationException), "unknown status")]
        public void NativeStatusTranslation(int status, Type expected, string description)
        {
            Exception e = NativeMethods.ExceptionFor(status, NativeMethods.Describe(status), "samplesS");
            Assert.AreEqual(expected, e.GetType());
            StringAssert.StartsWith(description + ": ", e.Message);
            var argument = e as ArgumentException;
            if (argument != null)
            {
                Assert.AreEqual("samplesS", argument.ParamName);
            }
        }
    }
}
