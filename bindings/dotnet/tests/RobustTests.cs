using System;
using System.IO;
using NUnit.Framework;

namespace Korvel.Tests
{
    /// <summary>The robust mode and the telephone-band check, against the C++ API's results (band.bin, written by
    /// korvel_dotnet_reference).</summary>
    [TestFixture]
    public class RobustTests
    {
        private sealed class Band
        {
            public int Rate;
            public double[] Signal;
            public bool Verdict;
            public int Windows;
            public double[] Levels = new double[4];
            public double[] RobustF0;

            public static Band Load()
            {
                var band = new Band();
                string path = Path.Combine(Environment.GetEnvironmentVariable("KORVEL_REFERENCE_DIR"), "band.bin");
                using (var reader = new BinaryReader(File.OpenRead(path)))
                {
                    band.Rate = reader.ReadInt32();
                    band.Signal = new double[reader.ReadInt32()];
                    for (int i = 0; i < band.Signal.Length; i++) band.Signal[i] = reader.ReadDouble();
                    band.Verdict = reader.ReadInt32() != 0;
                    band.Windows = reader.ReadInt32();
                    for (int i = 0; i < 4; i++) band.Levels[i] = reader.ReadDouble();
                    band.RobustF0 = new double[reader.ReadInt32()];
                    for (int i = 0; i < band.RobustF0.Length; i++) band.RobustF0[i] = reader.ReadDouble();
                    Assert.AreEqual(reader.BaseStream.Length, reader.BaseStream.Position, "trailing bytes in band.bin");
                }
                return band;
            }
        }

        private static readonly Band Phone = Band.Load();
        private static readonly Reference Int16 = Reference.Load("int16");

        private static void AssertBitsEqual(double expected, double actual, string what)
        {
            Assert.AreEqual(BitConverter.DoubleToInt64Bits(expected), BitConverter.DoubleToInt64Bits(actual), what);
        }

        [Test]
        public void RobustIsTheLibrarysRobustContourAndOffIsThePlainOne()
        {
            Assert.IsFalse(new F0Settings().Robust);
            double[] robust = Estimation.F0(Phone.Signal, Phone.Rate, new F0Settings { Robust = true }).F0;
            Assert.AreEqual(Phone.RobustF0.Length, robust.Length);
            for (int i = 0; i < robust.Length; i++) AssertBitsEqual(Phone.RobustF0[i], robust[i], "frame " + i);
            // Off, the default contour of the analysis object, bit for bit; and the two differ on this input.
            double[] plain = Estimation.F0(Int16.Shorts, Int16.Rate, new F0Settings { Robust = false }).F0;
            for (int i = 0; i < plain.Length; i++) AssertBitsEqual(Int16.F0[i], plain[i], "frame " + i);
            double[] phonePlain = Estimation.F0(Phone.Signal, Phone.Rate).F0;
            bool differs = false;
            for (int i = 0; i < robust.Length; i++) differs |= robust[i] != phonePlain[i];
            Assert.IsTrue(differs, "the robust contour is another one");
        }

        [Test]
        public void TheBandCheckIsTheLibrarysAndTellsFullBandApart()
        {
            TelephoneBandCheck check = Estimation.CheckTelephoneBand(Phone.Signal, Phone.Rate);
            Assert.IsTrue(Phone.Verdict);
            Assert.AreEqual(Phone.Verdict, check.IsTelephoneBand);
            Assert.AreEqual(Phone.Windows, check.Windows);
            AssertBitsEqual(Phone.Levels[0], check.LowEdgeDb, "low edge");
            AssertBitsEqual(Phone.Levels[1], check.HighEdgeDb, "high edge");
            AssertBitsEqual(Phone.Levels[2], check.LowSideDb, "low side");
            AssertBitsEqual(Phone.Levels[3], check.HighSideDb, "high side");

            // The wideband glide at 16 kHz, as 16-bit samples and as floats.
            TelephoneBandCheck wide = Estimation.CheckTelephoneBand(Int16.Shorts, Int16.Rate);
            Assert.IsFalse(wide.IsTelephoneBand);
            Assert.Greater(wide.Windows, 0);
            Assert.IsFalse(Estimation.CheckTelephoneBand(new float[100], 16000).IsTelephoneBand);
            Assert.IsNaN(Estimation.CheckTelephoneBand(new float[100], 16000).LowEdgeDb);
        }

        [Test]
        public void TheBandCheckRefusesBadInputInTheCallersTerms()
        {
            var bad = new double[16000];
            bad[9] = double.PositiveInfinity;
            var e = Assert.Throws<ArgumentException>(() => Estimation.CheckTelephoneBand(bad, 16000));
            Assert.AreEqual("samples", e.ParamName);
            StringAssert.Contains("samples[9] is not finite", e.Message);
            Assert.Throws<ArgumentOutOfRangeException>(() => Estimation.CheckTelephoneBand(new double[10], 0));
            Assert.Throws<ArgumentNullException>(() => Estimation.CheckTelephoneBand((double[])null, 16000));
        }
    }
}
