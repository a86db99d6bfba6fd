using System;
using System.Threading;

namespace Korvel
{
    /// <summary>
    /// The estimators with every setting: the F0 contour, the spectral envelope and the band aperiodicity of a
    /// mono voice signal, each cancellable through a <see cref="CancellationToken"/>.
    /// </summary>
    /// <remarks>
    /// <para>The signal is given as doubles, as the estimators read it; <see cref="ToSignal(short[])"/> and
    /// <see cref="ToSignal(float[])"/> convert samples as <see cref="Analysis"/> does (16-bit samples scaled by
    /// 2^-15, floats widened unchanged), and the F0 overloads for them convert the same way.</para>
    /// <para>Cancellation: the library asks the token now and then while it works (every few tenths of a
    /// millisecond); once cancellation is requested the call stops and throws
    /// <see cref="OperationCanceledException"/>. A call whose token is never cancelled gives the same values,
    /// bit for bit, as the same call without a token.</para>
    /// <para>Thread safety: the methods keep no state; any number of calls may run at once.</para>
    /// </remarks>
    public static class Estimation
    {
        private static readonly string[,] F0Names =
        {
            { "frame_period", "FramePeriod", "settings" }, { "f0_floor", "F0Floor", "settings" },
            { "f0_ceil", "F0Ceil", "settings" }, { "channels_in_octave", "ChannelsInOctave", "settings" },
            { "allowed_range", "AllowedRange", "settings" }, { "frequency", "frequency", "frequency" },
            { "length", "samples.Length", "samples" }, { "x", "samples", "samples" },
        };

        private static readonly string[,] CheapTrickNames =
        {
            { "q1", "Q1", "settings" }, { "f0_floor", "F0Floor", "settings" }, { "fft_size", "FftSize", "settings" },
            { "frequency", "frequency", "frequency" }, { "length", "samples.Length", "samples" },
            { "x", "samples", "samples" }, { "temporal_positions", "times", "times" }, { "f0", "f0", "f0" },
        };

        private static readonly string[,] D4CNames =
        {
            { "threshold", "Threshold", "settings" }, { "fft_size", "fftSize", "fftSize" },
            { "frequency", "frequency", "frequency" }, { "length", "samples.Length", "samples" },
            { "x", "samples", "samples" }, { "temporal_positions", "times", "times" }, { "f0", "f0", "f0" },
        };

        private static readonly string[,] BandNames =
        {
            { "frequency", "frequency", "frequency" }, { "length", "samples.Length", "samples" },
            { "x", "samples", "samples" },
        };

        /// <summary>The native library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string LibraryVersion
        {
            get { return NativeMethods.LibraryVersion; }
        }

        /// <summary>16-bit samples as the estimators read them: each scaled by 2^-15.</summary>
        /// <exception cref="ArgumentNullException"><paramref name="samples"/> is null.</exception>
        public static double[] ToSignal(short[] samples)
        {
            if (samples == null)
            {
                throw new ArgumentNullException(nameof(samples));
            }
            var x = new double[samples.Length];
            for (int i = 0; i < x.Length; i++)
            {
                x[i] = samples[i] * 3.0517578125e-05;
            }
            return x;
        }

        /// <summary>Float samples as the estimators read them: widened unchanged.</summary>
        /// <exception cref="ArgumentNullException"><paramref name="samples"/> is null.</exception>
        public static double[] ToSignal(float[] samples)
        {
            if (samples == null)
            {
                throw new ArgumentNullException(nameof(samples));
            }
            var x = new double[samples.Length];
            for (int i = 0; i < x.Length; i++)
            {
                x[i] = samples[i];
            }
            return x;
        }

        /// <summary>The F0 contour of 16-bit samples (see <see cref="F0(double[], int, F0Settings, CancellationToken)"/>).</summary>
        public static F0Contour F0(short[] samples, int frequency, F0Settings settings = null,
                                   CancellationToken cancellationToken = default(CancellationToken))
        {
            return F0(ToSignal(samples), frequency, settings, cancellationToken);
        }

        /// <summary>The F0 contour of float samples (see <see cref="F0(double[], int, F0Settings, CancellationToken)"/>).</summary>
        public static F0Contour F0(float[] samples, int frequency, F0Settings settings = null,
                                   CancellationToken cancellationToken = default(CancellationToken))
        {
            return F0(ToSignal(samples), frequency, settings, cancellationToken);
        }

        /// <summary>The F0 contour of a signal: DIO, then (with <see cref="F0Settings.Refine"/>) StoneMask at
        /// the same frames. With the default settings (<paramref name="settings"/> null or a new
        /// <see cref="F0Settings"/>) it is <see cref="Analysis.F0"/> of the same samples, bit for bit.</summary>
        /// <param name="samples">The signal; non-finite values make every frame unvoiced.</param>
        /// <param name="frequency">The sampling rate in Hz.</param>
        /// <param name="settings">The settings; null for the defaults.</param>
        /// <param name="cancellationToken">Stops the estimation when cancelled.</param>
        /// <returns>1 + floor(length * 1000 / frequency / FramePeriod) frames.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="samples"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="frequency"/> is 0 or negative.</exception>
        /// <exception cref="ArgumentException">A setting is outside its range (the message names the property), or
        /// the signal is too long for the settings.</exception>
        /// <exception cref="OperationCanceledException">The token was cancelled.</exception>
        /// <exception cref="OutOfMemoryException">Native memory ran out.</exception>
        public static F0Contour F0(double[] samples, int frequency, F0Settings settings = null,
                                   CancellationToken cancellationToken = default(CancellationToken))
        {
            Require(samples, nameof(samples));
            RequirePositive(frequency);
            cancellationToken.ThrowIfCancellationRequested();
            NativeMethods.F0SettingsRecord record = Record(settings ?? new F0Settings());
            int frames;
            NativeMethods.Check(NativeMethods.korvel_f0_frame_count(frequency, samples.LongLength, record.FramePeriod, out frames),
                                "settings", F0Names);
            var times = new double[frames];
            var f0 = new double[frames];
            NativeMethods.InterruptCallback callback = CallbackFor(cancellationToken);
            int status = NativeMethods.korvel_f0(samples, samples.LongLength, frequency, ref record, times, f0, frames,
                                                 callback, IntPtr.Zero);
            GC.KeepAlive(callback);
            Check(status, "settings", F0Names, cancellationToken);
            return new F0Contour(times, f0);
        }

        /// <summary>The transform length <see cref="SpectralEnvelope"/> uses by default at
        /// <paramref name="frequency"/> Hz: the smallest power of two above 3 * frequency / f0Floor + 1 (1024 at
        /// 16 kHz, 2048 at 44.1 and 48 kHz with the 71 Hz floor).</summary>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="frequency"/> is 0 or negative.</exception>
        /// <exception cref="ArgumentException"><paramref name="f0Floor"/> is not finite and positive, or too low.</exception>
        public static int CheapTrickFftSize(int frequency, double f0Floor = 71.0)
        {
            RequirePositive(frequency);
            int fftSize;
            NativeMethods.Check(NativeMethods.korvel_cheaptrick_fft_size(frequency, f0Floor, out fftSize), nameof(f0Floor),
                                new[,] { { "f0_floor", "f0Floor", "f0Floor" }, { "frequency", "frequency", "frequency" } });
            return fftSize;
        }

        /// <summary>The smoothed power spectral envelope (CheapTrick) of each frame of a contour.</summary>
        /// <param name="samples">The signal, at least one value.</param>
        /// <param name="frequency">The sampling rate in Hz.</param>
        /// <param name="times">Frame times in seconds, finite (as <see cref="F0Contour.Times"/>).</param>
        /// <param name="f0">F0 per frame in Hz, finite; 0 for unvoiced frames.</param>
        /// <param name="settings">The settings; null for the defaults.</param>
        /// <param name="cancellationToken">Stops the estimation when cancelled.</param>
        /// <returns>One row per frame of FftSize / 2 + 1 values of linear power, bin k at k * frequency / FftSize
        /// Hz. Frames with an F0 at or below 3 * frequency / (FftSize - 3) Hz are analysed as if at 500 Hz.</returns>
        /// <exception cref="ArgumentNullException">An array is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="frequency"/> is 0 or negative.</exception>
        /// <exception cref="ArgumentException">The arrays' lengths differ, a setting is outside its range, or a
        /// frame cannot be analysed (the message names its index).</exception>
        /// <exception cref="OperationCanceledException">The token was cancelled.</exception>
        /// <exception cref="OutOfMemoryException">Native memory ran out.</exception>
        public static double[][] SpectralEnvelope(double[] samples, int frequency, double[] times, double[] f0,
                                                  CheapTrickSettings settings = null,
                                                  CancellationToken cancellationToken = default(CancellationToken))
        {
            RequireFrames(samples, frequency, times, f0);
            settings = settings ?? new CheapTrickSettings();
            var record = new NativeMethods.CheapTrickSettingsRecord();
            NativeMethods.Check(NativeMethods.korvel_cheaptrick_settings_init(ref record, SizeOf(record)), null);
            record.Q1 = settings.Q1;
            record.F0Floor = settings.F0Floor;
            if (settings.FftSize.HasValue && (settings.FftSize.Value < 4 || settings.FftSize.Value > 1 << 30))
            {
                // Checked before the rows are sized; the C interface would read 0 as "the default", which
                // null says here.
                throw new ArgumentException("FftSize must be a power of two in 4 .. 2^30, got " + settings.FftSize.Value,
                                            nameof(settings));
            }
            int fftSize = settings.FftSize ?? DefaultFftSize(frequency, settings.F0Floor);
            record.FftSize = fftSize;
            cancellationToken.ThrowIfCancellationRequested();
            double[] block = RowBlock(f0.Length, fftSize);
            NativeMethods.InterruptCallback callback = CallbackFor(cancellationToken);
            int status = NativeMethods.korvel_cheaptrick(samples, samples.LongLength, frequency, times, f0, f0.Length,
                                                         ref record, block, block.LongLength, callback, IntPtr.Zero);
            GC.KeepAlive(callback);
            Check(status, "settings", CheapTrickNames, cancellationToken);
            return Rows(block, f0.Length, fftSize);
        }

        /// <summary>The band aperiodicity (D4C) of each frame of a contour.</summary>
        /// <param name="samples">The signal, at least one value.</param>
        /// <param name="frequency">The sampling rate in Hz.</param>
        /// <param name="times">Frame times in seconds, finite.</param>
        /// <param name="f0">F0 per frame in Hz, finite; 0 for unvoiced frames.</param>
        /// <param name="fftSize">The rows' resolution (each has fftSize / 2 + 1 values), normally the envelope's
        /// transform length; at least 1.</param>
        /// <param name="settings">The settings; null for the defaults.</param>
        /// <param name="cancellationToken">Stops the estimation when cancelled.</param>
        /// <returns>One row per frame of values in (0, 1] (1: fully aperiodic); frames not analysed hold
        /// 0.999999999999.</returns>
        /// <exception cref="ArgumentNullException">An array is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="frequency"/> is 0 or negative.</exception>
        /// <exception cref="ArgumentException">The arrays' lengths differ, fftSize or a setting is outside its
        /// range, or a frame cannot be analysed (the message names its index).</exception>
        /// <exception cref="OperationCanceledException">The token was cancelled.</exception>
        /// <exception cref="OutOfMemoryException">Native memory ran out.</exception>
        public static double[][] Aperiodicity(double[] samples, int frequency, double[] times, double[] f0, int fftSize,
                                              D4CSettings settings = null,
                                              CancellationToken cancellationToken = default(CancellationToken))
        {
            RequireFrames(samples, frequency, times, f0);
            if (fftSize < 1)
            {
                throw new ArgumentOutOfRangeException(nameof(fftSize), fftSize, "The transform length must be at least 1.");
            }
            var record = new NativeMethods.D4CSettingsRecord();
            NativeMethods.Check(NativeMethods.korvel_d4c_settings_init(ref record, SizeOf(record)), null);
            record.Threshold = (settings ?? new D4CSettings()).Threshold;
            cancellationToken.ThrowIfCancellationRequested();
            double[] block = RowBlock(f0.Length, fftSize);
            NativeMethods.InterruptCallback callback = CallbackFor(cancellationToken);
            int status = NativeMethods.korvel_d4c(samples, samples.LongLength, frequency, times, f0, f0.Length, fftSize,
                                                  ref record, block, block.LongLength, callback, IntPtr.Zero);
            GC.KeepAlive(callback);
            Check(status, "settings", D4CNames, cancellationToken);
            return Rows(block, f0.Length, fftSize);
        }

        /// <summary>Whether 16-bit samples came through a telephone-like channel (see
        /// <see cref="CheckTelephoneBand(double[], int)"/>).</summary>
        public static TelephoneBandCheck CheckTelephoneBand(short[] samples, int frequency)
        {
            return CheckTelephoneBand(ToSignal(samples), frequency);
        }

        /// <summary>Whether float samples came through a telephone-like channel (see
        /// <see cref="CheckTelephoneBand(double[], int)"/>).</summary>
        public static TelephoneBandCheck CheckTelephoneBand(float[] samples, int frequency)
        {
            return CheckTelephoneBand(ToSignal(samples), frequency);
        }

        /// <summary>Whether a recording came through a telephone-like channel (little below about 300 Hz, little
        /// above about 3.4 kHz), told by the channel's band edges rather than by the voice, so that high voices
        /// and singing at full band are not taken for it. Through such a channel the default contour of a low
        /// voice follows a harmonic (2 to 3 times the F0); <see cref="F0Settings.Robust"/> is made for such
        /// input. It looks at a sample of at most 300 windows and costs a few per cent of an F0 estimate; only
        /// ratios of power matter, so the scale of the samples does not.</summary>
        /// <param name="samples">The signal; every value finite.</param>
        /// <param name="frequency">The sampling rate in Hz.</param>
        /// <exception cref="ArgumentNullException"><paramref name="samples"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="frequency"/> is 0 or negative.</exception>
        /// <exception cref="ArgumentException">A sample is NaN or infinite (the message names its index).</exception>
        /// <exception cref="OutOfMemoryException">Native memory ran out.</exception>
        public static TelephoneBandCheck CheckTelephoneBand(double[] samples, int frequency)
        {
            Require(samples, nameof(samples));
            RequirePositive(frequency);
            var record = new NativeMethods.TelephoneBandRecord();
            record.StructSize = SizeOf(record);
            NativeMethods.Check(NativeMethods.korvel_check_telephone_band(samples, samples.LongLength, frequency, ref record),
                                nameof(samples), BandNames);
            return new TelephoneBandCheck(record.TelephoneBand != 0, record.LowEdgeDb, record.HighEdgeDb,
                                          record.LowSideDb, record.HighSideDb, (int)record.Windows);
        }

        private static NativeMethods.F0SettingsRecord Record(F0Settings settings)
        {
            var record = new NativeMethods.F0SettingsRecord();
            NativeMethods.Check(NativeMethods.korvel_f0_settings_init(ref record, SizeOf(record)), null);
            record.FramePeriod = settings.FramePeriod;
            record.F0Floor = settings.F0Floor;
            record.F0Ceil = settings.F0Ceil;
            record.ChannelsInOctave = settings.ChannelsInOctave;
            record.Speed = settings.Speed;
            record.AllowedRange = settings.AllowedRange;
            record.Refine = settings.Refine ? 1 : 0;
            record.Robust = settings.Robust ? 1 : 0;
            return record;
        }

        private static ulong SizeOf<T>(T record) where T : struct
        {
            return (ulong)System.Runtime.InteropServices.Marshal.SizeOf(record);
        }

        // The library polls the callback on the calling thread; a token that cannot be cancelled needs none.
        private static NativeMethods.InterruptCallback CallbackFor(CancellationToken token)
        {
            if (!token.CanBeCanceled)
            {
                return null;
            }
            return userData => token.IsCancellationRequested ? 1 : 0;
        }

        private static void Check(int status, string paramName, string[,] names, CancellationToken token)
        {
            if (status == NativeMethods.ErrorInterrupted)
            {
                throw new OperationCanceledException(NativeMethods.Describe(status), token);
            }
            NativeMethods.Check(status, paramName, names);
        }

        private static int DefaultFftSize(int frequency, double f0Floor)
        {
            int fftSize;
            NativeMethods.Check(NativeMethods.korvel_cheaptrick_fft_size(frequency, f0Floor, out fftSize), "settings",
                                CheapTrickNames);
            return fftSize;
        }

        private static double[] RowBlock(int frames, int fftSize)
        {
            long values = (long)frames * (fftSize / 2 + 1);
            if (values > int.MaxValue)
            {
                throw new ArgumentException(frames + " rows of " + (fftSize / 2 + 1) + " values do not fit one .NET array",
                                            "f0");
            }
            return new double[values];
        }

        private static double[][] Rows(double[] block, int frames, int fftSize)
        {
            int bins = fftSize / 2 + 1;
            var rows = new double[frames][];
            for (int i = 0; i < frames; i++)
            {
                rows[i] = new double[bins];
                Array.Copy(block, (long)i * bins, rows[i], 0, bins);
            }
            return rows;
        }

        private static void Require(Array array, string name)
        {
            if (array == null)
            {
                throw new ArgumentNullException(name);
            }
        }

        private static void RequirePositive(int frequency)
        {
            if (frequency <= 0)
            {
                throw new ArgumentOutOfRangeException(nameof(frequency), frequency, "The sampling rate must be positive.");
            }
        }

        private static void RequireFrames(double[] samples, int frequency, double[] times, double[] f0)
        {
            Require(samples, nameof(samples));
            Require(times, nameof(times));
            Require(f0, nameof(f0));
            RequirePositive(frequency);
            if (times.Length != f0.Length)
            {
                throw new ArgumentException("times and f0 must have the same length, got " + times.Length + " and " +
                                            f0.Length, nameof(f0));
            }
        }
    }
}
