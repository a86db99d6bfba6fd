using System;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading;
using NUnit.Framework;

namespace Korvel.Tests
{
    /// <summary>A signal and the contour the C++ library computed for it (written by korvel_dotnet_reference).</summary>
    internal sealed class Reference
    {
        public int Rate;
        public short[] Shorts;
        public float[] Floats;
        public double[] F0;

        public static Reference Load(string name)
        {
            string dir = Environment.GetEnvironmentVariable("KORVEL_REFERENCE_DIR");
            if (string.IsNullOrEmpty(dir))
            {
                Assert.Fail("KORVEL_REFERENCE_DIR is not set: run the tests through ctest");
            }
            var reference = new Reference();
            using (var reader = new BinaryReader(File.OpenRead(Path.Combine(dir, name + ".bin"))))
            {
                reference.Rate = reader.ReadInt32();
                int n = reader.ReadInt32();
                if (name == "int16")
                {
                    reference.Shorts = new short[n];
                    for (int i = 0; i < n; i++) reference.Shorts[i] = reader.ReadInt16();
                }
                else
                {
                    reference.Floats = new float[n];
                    for (int i = 0; i < n; i++) reference.Floats[i] = reader.ReadSingle();
                }
                reference.F0 = new double[reader.ReadInt32()];
                for (int i = 0; i < reference.F0.Length; i++) reference.F0[i] = reader.ReadDouble();
                Assert.AreEqual(reader.BaseStream.Length, reader.BaseStream.Position, "trailing bytes in " + name);
            }
            return reference;
        }
    }

    /// <summary>Records every call of the protected disposal body, from any thread.</summary>
    public class CountingAnalysis : Analysis
    {
        // Static: a constructor that fails disposes before the derived constructor could store anything.
        private static int disposeCalls;
        private static int finaliseCalls;

        public CountingAnalysis(short[] samples, int frequency) : base(samples, frequency) { }

        public CountingAnalysis(float[] samples, int frequency) : base(samples, frequency) { }

        /// <summary>Calls of Dispose(true).</summary>
        public static int DisposeCalls { get { return Volatile.Read(ref disposeCalls); } }

        /// <summary>Calls of Dispose(false).</summary>
        public static int FinaliseCalls { get { return Volatile.Read(ref finaliseCalls); } }

        public static void Reset()
        {
            Volatile.Write(ref disposeCalls, 0);
            Volatile.Write(ref finaliseCalls, 0);
        }

        protected override void Dispose(bool disposing)
        {
            if (disposing)
            {
                Interlocked.Increment(ref disposeCalls);
            }
            else
            {
                Interlocked.Increment(ref finaliseCalls);
            }
            base.Dispose(disposing);
        }
    }

    internal static class Native
    {
        /// <summary>Native analysis objects not yet released, process-wide.</summary>
        public static long LiveObjects { get { return NativeMethods.korvel_analysis_live_count(); } }

        /// <summary>Runs every pending finaliser. Mono scans stacks conservatively, so callers create the objects
        /// they abandon in a separate, non-inlined method or thread.</summary>
        [MethodImpl(MethodImplOptions.NoInlining)]
        public static void CollectAll()
        {
            for (int i = 0; i < 2; i++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            GC.Collect();
        }
    }

    internal static class Signals
    {
        /// <summary>A 200 Hz tone with a few harmonics, as 16-bit samples.</summary>
        public static short[] Tone(int length, int rate)
        {
            var samples = new short[length];
            for (int n = 0; n < length; n++)
            {
                double phase = 2 * Math.PI * 200.0 * n / rate;
                samples[n] = (short)Math.Round(8000 * (Math.Sin(phase) + 0.5 * Math.Sin(2 * phase) + 0.3 * Math.Sin(3 * phase)));
            }
            return samples;
        }
    }
}
