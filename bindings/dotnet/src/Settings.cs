using System;

namespace Korvel
{
    /// <summary>Settings of <see cref="Estimation.F0(double[], int, F0Settings, System.Threading.CancellationToken)"/>.
    /// A new object holds the defaults, with which the contour is <see cref="Analysis.F0"/>'s.</summary>
    /// <remarks>The library checks the ranges when it estimates; a value outside them raises an
    /// <see cref="ArgumentException"/> naming the property.</remarks>
    public sealed class F0Settings
    {
        /// <summary>Spacing of the frames in ms, finite and positive. Default 5.</summary>
        public double FramePeriod { get; set; } = 5.0;

        /// <summary>Lowest F0 reported, in Hz, in (0, <see cref="F0Ceil"/>]. Default 71.</summary>
        public double F0Floor { get; set; } = 71.0;

        /// <summary>Highest F0 reported, in Hz, finite. Default 800. Refinement can move a value up to 20 %
        /// beyond the range.</summary>
        public double F0Ceil { get; set; } = 800.0;

        /// <summary>Bands per octave of the filter bank, finite and positive. Default 2.</summary>
        public double ChannelsInOctave { get; set; } = 2.0;

        /// <summary>Decimation factor before the analysis; values outside 1 .. 12 are clamped. Default 1.</summary>
        public int Speed { get; set; } = 1;

        /// <summary>Largest relative F0 change between neighbouring frames, in (0, 1]. Default 0.1.</summary>
        public double AllowedRange { get; set; } = 0.1;

        /// <summary>Refine the raw contour (StoneMask); false gives the raw DIO contour. Default true.</summary>
        public bool Refine { get; set; } = true;

        /// <summary>Korvel's robust mode for telephone-band and noisy speech (its own extension, not the
        /// default): a candidate from the signal with its missing fundamental restored stands beside the plain
        /// contour, each frame takes the one whose period repeats best, and voicing follows that periodicity.
        /// Use it where <see cref="Estimation.CheckTelephoneBand(double[], int)"/> finds a telephone band. Default
        /// false: the plain contour, bit for bit.</summary>
        public bool Robust { get; set; }
    }

    /// <summary>What <see cref="Estimation.CheckTelephoneBand(double[], int)"/> measured. The levels are mean
    /// power per hertz of one band against another, in dB, over the speech-active windows; NaN where there was
    /// nothing to measure (a signal shorter than one window of about 40 ms, a rate below 7.6 kHz, silence).</summary>
    public sealed class TelephoneBandCheck
    {
        internal TelephoneBandCheck(bool isTelephoneBand, double lowEdgeDb, double highEdgeDb, double lowSideDb,
                                    double highSideDb, int windows)
        {
            IsTelephoneBand = isTelephoneBand;
            LowEdgeDb = lowEdgeDb;
            HighEdgeDb = highEdgeDb;
            LowSideDb = lowSideDb;
            HighSideDb = highSideDb;
            Windows = windows;
        }

        /// <summary>Both band edges are there: little below about 300 Hz and little above about 3.4 kHz.</summary>
        public bool IsTelephoneBand { get; }

        /// <summary>60-200 Hz against 350-700 Hz: how far the spectrum drops below 300 Hz.</summary>
        public double LowEdgeDb { get; }

        /// <summary>Above the band (3.7-7 kHz; 3.55 kHz up at rates below 10 kHz) against 2.6-3.25 kHz.</summary>
        public double HighEdgeDb { get; }

        /// <summary>350-700 Hz against the whole band of 300-3400 Hz.</summary>
        public double LowSideDb { get; }

        /// <summary>2.6-3.25 kHz against the whole band of 300-3400 Hz.</summary>
        public double HighSideDb { get; }

        /// <summary>The speech-active windows measured; 0 when there was no verdict.</summary>
        public int Windows { get; }
    }

    /// <summary>Settings of <see cref="Estimation.SpectralEnvelope"/>.</summary>
    public sealed class CheapTrickSettings
    {
        /// <summary>Strength of the recovery lifter, finite. Default -0.15.</summary>
        public double Q1 { get; set; } = -0.15;

        /// <summary>Lowest F0 in Hz; chooses the transform length when <see cref="FftSize"/> is null. Default 71.</summary>
        public double F0Floor { get; set; } = 71.0;

        /// <summary>Transform length, a power of two in 4 .. 2^30; null (the default) takes
        /// <see cref="Estimation.CheapTrickFftSize"/> of the rate and <see cref="F0Floor"/>.</summary>
        public int? FftSize { get; set; }
    }

    /// <summary>Settings of <see cref="Estimation.Aperiodicity"/>.</summary>
    public sealed class D4CSettings
    {
        /// <summary>Voicing threshold, any value but NaN: frames scoring at most this are not analysed. Default
        /// 0.85.</summary>
        public double Threshold { get; set; } = 0.85;
    }

    /// <summary>An F0 contour: frame i at <c>Times[i]</c> seconds with F0 <c>F0[i]</c> Hz (0 for unvoiced frames).</summary>
    public sealed class F0Contour
    {
        internal F0Contour(double[] times, double[] f0)
        {
            Times = times;
            F0 = f0;
        }

        /// <summary>Frame times in seconds: frame i at i * FramePeriod / 1000.</summary>
        public double[] Times { get; }

        /// <summary>F0 per frame in Hz, 0 for unvoiced frames.</summary>
        public double[] F0 { get; }
    }
}
