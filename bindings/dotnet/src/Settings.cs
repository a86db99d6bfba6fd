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
