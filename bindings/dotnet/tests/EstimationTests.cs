using System;
using System.IO;
using System.Threading;
using NUnit.Framework;

namespace Korvel.Tests
{
    /// <summary>The estimators with settings, the envelope and aperiodicity, and cancellation.</summary>
    [TestFixture]
    public class EstimationTests
    {
        // The C++ API's results with the settings below (written by korvel_dotnet_reference).
        private sealed class Estimators
        {
            public double[] ChosenF0;
            public double[][] Envelope;
            public double[][] Aperiodicity;

            public static Estimators Load()
            {
                var result = new Estimators();
                string path = Path.Combine(Environment.GetEnvironmentVariable("KORVEL_REFERENCE_DIR"), "estimators.bin");
                using (var reader = new BinaryReader(File.OpenRead(path)))
                {
                    result.ChosenF0 = new double[reader.ReadInt32()];
                    for (int i = 0; i < result.ChosenF0.Length; i++) result.ChosenF0[i] = reader.ReadDouble();
                    result.Envelope = ReadRows(reader);
                    result.Aperiodicity = ReadRows(reader);
                }
                return result;
            }

            private static double[][] ReadRows(BinaryReader reader)
            {
                var rows = new double[reader.ReadInt32()][];
                int bins = reader.ReadInt32();
                for (int i = 0; i < rows.Length; i++)
                {
                    rows[i] = new double[bins];
                    for (int k = 0; k < bins; k++) rows[i][k] = reader.ReadDouble();
                }
                return rows;
            }
        }

        private static readonly Reference Int16 = Reference.Load("int16");
        private static readonly Reference Float = Reference.Load("float");
        private static readonly Estimators Expected = Estimators.Load();

        private static void AssertBitsEqual(double[] expected, double[] actual)
        {
            Assert.AreEqual(expected.Length, actual.Length);
            for (int i = 0; i < expected.Length; i++)
            {
                Assert.AreEqual(BitConverter.DoubleToInt64Bits(expected[i]), BitConverter.DoubleToInt64Bits(actual[i]), "value " + i);
            }
        }

        [Test]
        public void DefaultSettingsGiveTheAnalysisObjectsContour()
        {
            AssertBitsEqual(Int16.F0, Estimation.F0(Int16.Shorts, Int16.Rate).F0);
            AssertBitsEqual(Int16.F0, Estimation.F0(Int16.Shorts, Int16.Rate, new F0Settings()).F0);
            AssertBitsEqual(Float.F0, Estimation.F0(Float.Floats, Float.Rate).F0);
            F0Contour contour = Estimation.F0(Estimation.ToSignal(Int16.Shorts), Int16.Rate);
            AssertBitsEqual(Int16.F0, contour.F0);
            for (int i = 0; i < contour.Times.Length; i++) Assert.AreEqual(i * 5.0 / 1000.0, contour.Times[i]);
        }

        [Test]
        public void SettingsEnvelopeAndAperiodicityAreTheLibrarys()
        {
            var settings = new F0Settings { FramePeriod = 2.5, F0Floor = 90, F0Ceil = 500, Speed = 2 };
            AssertBitsEqual(Expected.ChosenF0, Estimation.F0(Int16.Shorts, Int16.Rate, settings).F0);

            double[] x = Estimation.ToSignal(Int16.Shorts);
            F0Contour contour = Estimation.F0(x, Int16.Rate);
            Assert.AreEqual(1024, Estimation.CheapTrickFftSize(Int16.Rate));
            double[][] envelope = Estimation.SpectralEnvelope(x, Int16.Rate, contour.Times, contour.F0,
                                                              new CheapTrickSettings { Q1 = -0.3 });
            double[][] aperiodicity = Estimation.Aperiodicity(x, Int16.Rate, contour.Times, contour.F0, 1024,
                                                              new D4CSettings { Threshold = 0.5 });
            Assert.AreEqual(Expected.Envelope.Length, envelope.Length);
            for (int i = 0; i < envelope.Length; i++)
            {
                AssertBitsEqual(Expected.Envelope[i], envelope[i]);
                AssertBitsEqual(Expected.Aperiodicity[i], aperiodicity[i]);
            }
            var raw = Estimation.F0(x, Int16.Rate, new F0Settings { Refine = false });
            Assert.AreNotEqual(contour.F0, raw.F0, "the raw contour is not refined");
        }

        // A refused setting is named as the caller set it: the property, never the C interface's field.
        [TestCase("FramePeriod", 0.0, "FramePeriod must be finite and positive")]
        [TestCase("F0Floor", 1e9, "F0Floor must be in (0, F0Ceil]")]
        [TestCase("F0Ceil", double.PositiveInfinity, "F0Ceil must be finite")]
        [TestCase("ChannelsInOctave", -1.0, "ChannelsInOctave must be finite and positive")]
        [TestCase("AllowedRange", 2.0, "AllowedRange must be in (0, 1]")]
        [TestCase("FramePeriod", 1e-300, "samples.Length = 16000 at frequency = 16000 and FramePeriod = 1e-300")]
        public void RefusedSettingsAreNamedAsTheCallerSetThem(string property, double value, string message)
        {
            var settings = new F0Settings();
            typeof(F0Settings).GetProperty(property).SetValue(settings, value);
            var e = Assert.Throws<ArgumentException>(() => Estimation.F0(Int16.Shorts, Int16.Rate, settings));
            StringAssert.Contains(message, e.Message);
            Assert.That(e.ParamName, Is.EqualTo("settings").Or.EqualTo("samples"));
            foreach (string cName in new[] { "frame_period", "f0_floor", "x_length", "fs " })
            {
                StringAssert.DoesNotContain(cName, e.Message);
            }
        }

        [Test]
        public void RefusedFramesAndSpectralSettingsNameTheirArguments()
        {
            double[] x = Estimation.ToSignal(Int16.Shorts);
            F0Contour contour = Estimation.F0(x, Int16.Rate);
            double[] badF0 = (double[])contour.F0.Clone();
            badF0[7] = double.NaN;
            var cases = new[]
            {
                Tuple.Create<TestDelegate, string, string>(
                    () => Estimation.SpectralEnvelope(x, Int16.Rate, contour.Times, contour.F0, new CheapTrickSettings { Q1 = double.NaN }),
                    "settings", "CheapTrick: Q1 must be finite"),
                Tuple.Create<TestDelegate, string, string>(
                    () => Estimation.SpectralEnvelope(x, Int16.Rate, contour.Times, contour.F0, new CheapTrickSettings { FftSize = 1000 }),
                    "settings", "FftSize must be a power of two"),
                Tuple.Create<TestDelegate, string, string>(
                    () => Estimation.SpectralEnvelope(x, Int16.Rate, contour.Times, contour.F0, new CheapTrickSettings { FftSize = 0 }),
                    "settings", "FftSize must be a power of two in 4 .. 2^30, got 0"),
                Tuple.Create<TestDelegate, string, string>(
                    () => Estimation.SpectralEnvelope(x, Int16.Rate, contour.Times, contour.F0, new CheapTrickSettings { FftSize = int.MaxValue }),
                    "settings", "FftSize must be a power of two"),
                Tuple.Create<TestDelegate, string, string>(
                    () => Estimation.Aperiodicity(x, Int16.Rate, contour.Times, badF0, 1024), "f0", "D4C: f0[7]"),
                Tuple.Create<TestDelegate, string, string>(
                    () => Estimation.SpectralEnvelope(x, Int16.Rate, contour.Times, new double[3]), "f0", "same length"),
                Tuple.Create<TestDelegate, string, string>(
                    () => new Analysis(new short[11000000], 1), "samplesS",
                    "samplesS.Length = 11000000 at frequency = 1 and frame period = 5 gives more frames than an int holds"),
            };
            foreach (var c in cases)
            {
                var e = Assert.Throws<ArgumentException>(c.Item1);
                Assert.AreEqual(c.Item2, e.ParamName);
                StringAssert.Contains(c.Item3, e.Message);
            }
            Assert.Throws<ArgumentOutOfRangeException>(() => Estimation.F0(x, 0));
            Assert.Throws<ArgumentOutOfRangeException>(() => Estimation.Aperiodicity(x, Int16.Rate, contour.Times, contour.F0, 0));
            Assert.Throws<ArgumentNullException>(() => Estimation.F0((double[])null, Int16.Rate));
        }

        [Test]
        public void ATokenThatIsNeverCancelledChangesNoBit()
        {
            double[] x = Estimation.ToSignal(Int16.Shorts);
            using (var source = new CancellationTokenSource())
            {
                F0Contour contour = Estimation.F0(x, Int16.Rate, null, source.Token);
                AssertBitsEqual(Int16.F0, contour.F0);
                double[][] envelope = Estimation.SpectralEnvelope(x, Int16.Rate, contour.Times, contour.F0,
                                                                  new CheapTrickSettings { Q1 = -0.3 }, source.Token);
                for (int i = 0; i < envelope.Length; i++) AssertBitsEqual(Expected.Envelope[i], envelope[i]);
            }
        }

        [Test]
        public void CancellationStopsEachEstimator()
        {
            // Two minutes at 1 ms frames: seconds of work for each estimator, cancelled after 50 ms.
            double[] x = new double[16000 * 120];
            for (int i = 0; i < x.Length; i++) x[i] = 0.3 * Math.Sin(2 * Math.PI * 150 * i / 16000.0);
            F0Contour contour = Estimation.F0(x, 16000, new F0Settings { FramePeriod = 1, Refine = false });
            var calls = new Action<CancellationToken>[]
            {
                token => Estimation.F0(x, 16000, new F0Settings { FramePeriod = 1 }, token),
                token => Estimation.SpectralEnvelope(x, 16000, contour.Times, contour.F0, null, token),
                token => Estimation.Aperiodicity(x, 16000, contour.Times, contour.F0, 1024, null, token),
            };
            foreach (var call in calls)
            {
                using (var source = new CancellationTokenSource(50))
                {
                    var e = Assert.Throws<OperationCanceledException>(() => call(source.Token));
                    Assert.AreEqual(source.Token, e.CancellationToken);
                }
                using (var cancelled = new CancellationTokenSource())
                {
                    cancelled.Cancel();
                    Assert.Throws<OperationCanceledException>(() => call(cancelled.Token));
                }
            }
            // The library goes on giving the same bits.
            AssertBitsEqual(Int16.F0, Estimation.F0(Int16.Shorts, Int16.Rate).F0);
        }

        [Test]
        public void LibraryVersionIsTheAssemblys()
        {
            Assert.AreEqual(typeof(Analysis).Assembly.GetName().Version.ToString(3), Estimation.LibraryVersion);
        }
    }
}
