using System;
using NUnit.Framework;

namespace Korvel.Tests
{
    [TestFixture]
    public class StatisticsTests
    {
        private static readonly double NegativeZero = BitConverter.Int64BitsToDouble(long.MinValue);

        [TestCase(new double[] { 0, 100, 0, 200 }, 150.0)]
        [TestCase(new double[] { 0, 0 }, 0.0)]
        [TestCase(new double[0], 0.0)]
        [TestCase(new double[] { 1e-300, 0 }, 1e-300)]
        [TestCase(new double[] { 1, double.NaN }, double.NaN)]
        public void MeanOfTheNonzeroValues(double[] data, double expected)
        {
            Assert.AreEqual(expected, Analysis.Mean(data));
        }

        [TestCase(new double[] { 0, 100, 200, 300 }, 200.0, 0.0)]
        [TestCase(new double[] { 100, 100, 0 }, 100.0, 0.0)]
        [TestCase(new double[] { 1, 2, 6 }, 3.0, 0.595170064139497)]
        [TestCase(new double[] { 1, 2, 6 }, 0.0, 1.48445610585492)]
        [TestCase(new double[] { 0, 0 }, 5.0, 0.0)]
        [TestCase(new double[0], 5.0, 0.0)]
        [TestCase(new double[] { 1, double.NaN }, 1.0, double.NaN)]
        public void SkewnessAboutTheGivenMean(double[] data, double mean, double expected)
        {
            Assert.AreEqual(expected, Analysis.Skewness(data, mean), 1e-12);
        }

        [Test]
        public void NegativeZeroIsUnvoiced()
        {
            Assert.AreEqual(4.0, Analysis.Mean(new[] { NegativeZero, 4.0 }));
            Assert.AreEqual(0.0, Analysis.Skewness(new[] { NegativeZero, 4.0 }, 4.0));
        }
    }
}
