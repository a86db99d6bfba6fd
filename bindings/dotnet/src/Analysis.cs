using System;
using System.Threading;

namespace Korvel
{
    /// <summary>
    /// The F0 (fundamental frequency, pitch) contour of one mono voice signal, and statistics of such contours.
    /// </summary>
    /// <remarks>
    /// <para>The constructor converts the samples to double once and keeps them in native memory, together with
    /// the results of the last estimation, until <see cref="Dispose()"/> releases them; an object that is never
    /// disposed is released by its finaliser. Dispose of every object (a <c>using</c> block) to return its memory
    /// at once.</para>
    /// <para>The native memory an object holds (8 bytes per sample, 16 per frame) is reported to the garbage
    /// collector, so that objects left undisposed still lead to collections that finalise them.</para>
    /// <para>Thread safety: an object serialises its own calls. <see cref="F0"/> rewrites the object's results, so
    /// calls of <see cref="F0"/> and <see cref="Dispose()"/> on one object from several threads run one after the
    /// other: a second call waits for the first to finish, and a <see cref="Dispose()"/> that waited makes later
    /// calls throw <see cref="ObjectDisposedException"/>. To estimate in parallel, use one object per thread;
    /// distinct objects share nothing. <see cref="Mean"/> and <see cref="Skewness"/> are pure and may run on any
    /// number of threads.</para>
    /// </remarks>
    public class Analysis : IDisposable
    {
        // The native object (signal and parameter record); zero once released.
        private IntPtr handle;

        // Held by F0 and Dispose: misuse from several threads costs waiting, not a corrupted native heap.
        private readonly object gate = new object();

        // The bytes of native memory reported to the garbage collector for this object; 0 when none are.
        private long memoryPressure;

        /// <summary>Holds a signal given as 16-bit samples.</summary>
        /// <param name="samplesS">The samples; each is scaled by 2^-15, so that full scale maps to [-1, 1).
        /// The array is copied and may be reused at once.</param>
        /// <param name="frequency">The sampling rate in Hz.</param>
        /// <exception cref="ArgumentNullException"><paramref name="samplesS"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="frequency"/> is 0 or negative.</exception>
        /// <exception cref="ArgumentException">The signal is too long to analyse.</exception>
        /// <exception cref="OutOfMemoryException">Native memory ran out.</exception>
        public Analysis(short[] samplesS, int frequency)
        {
            try
            {
                if (samplesS == null)
                {
                    throw new ArgumentNullException(nameof(samplesS));
                }
                RequirePositive(frequency);
                int status;
                handle = NativeMethods.korvel_analysis_new_int16(samplesS, samplesS.LongLength, frequency, out status);
                NativeMethods.Check(status, nameof(samplesS), SignalNames(nameof(samplesS)));
                ReportMemory(samplesS.LongLength);
            }
            catch
            {
                // Nothing may stay allocated, nor wait for finalisation, when construction fails.
                Dispose();
                throw;
            }
        }

        /// <summary>Holds a signal given as 32-bit float samples.</summary>
        /// <param name="samplesF">The samples, widened to double unchanged (no scaling). The array is copied and
        /// may be reused at once.</param>
        /// <param name="frequency">The sampling rate in Hz.</param>
        /// <exception cref="ArgumentNullException"><paramref name="samplesF"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="frequency"/> is 0 or negative.</exception>
        /// <exception cref="ArgumentException">A sample is NaN or infinite (the message names its index), or the
        /// signal is too long to analyse.</exception>
        /// <exception cref="OutOfMemoryException">Native memory ran out.</exception>
        public Analysis(float[] samplesF, int frequency)
        {
            try
            {
                if (samplesF == null)
                {
                    throw new ArgumentNullException(nameof(samplesF));
                }
                RequirePositive(frequency);
                int status;
                handle = NativeMethods.korvel_analysis_new_float(samplesF, samplesF.LongLength, frequency, out status);
                NativeMethods.Check(status, nameof(samplesF), SignalNames(nameof(samplesF)));
                ReportMemory(samplesF.LongLength);
            }
            catch
            {
                Dispose();
                throw;
            }
        }

        /// <summary>Releases the native memory of an object that was not disposed.</summary>
        ~Analysis()
        {
            // The compiler runs the base type's finaliser after this body, also when it throws.
            Dispose(false);
        }

        /// <summary>Estimates the refined F0 contour of the signal.</summary>
        /// <remarks>Every call runs the whole estimation again; repeated calls return equal arrays.</remarks>
        /// <returns>A new array with one value per 5 ms frame (frame i at i * 5 ms), in Hz, 0 for an unvoiced
        /// frame: 1 + floor(length * 200 / frequency) values (201 for one second; 1 for an empty signal). Signals
        /// shorter than 35 ms are unvoiced throughout.</returns>
        /// <exception cref="ObjectDisposedException">The object has been disposed.</exception>
        /// <exception cref="OutOfMemoryException">Native memory ran out; the object stays usable.</exception>
        public double[] F0()
        {
            lock (gate)
            {
                IntPtr analysis = handle;
                if (analysis == IntPtr.Zero)
                {
                    throw new ObjectDisposedException(GetType().FullName);
                }
                int frames;
                NativeMethods.Check(NativeMethods.korvel_analysis_frame_count(analysis, out frames), null);
                var f0 = new double[frames];
                NativeMethods.Check(NativeMethods.korvel_analysis_f0(analysis, f0, frames), null);
                // Until here the finaliser must not run: it would release the native object in mid-estimation.
                GC.KeepAlive(this);
                return f0;
            }
        }

        /// <summary>The mean of the nonzero (voiced) values of a contour.</summary>
        /// <param name="data">The values, for example an array returned by <see cref="F0"/>. Exactly 0 and -0
        /// are left out; every other value counts.</param>
        /// <returns>The mean of the nonzero values; 0 if there are none; NaN if a value is NaN.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="data"/> is null.</exception>
        public static double Mean(double[] data)
        {
            if (data == null)
            {
                throw new ArgumentNullException(nameof(data));
            }
            double result;
            NativeMethods.Check(NativeMethods.korvel_analysis_mean(data, data.LongLength, out result), nameof(data));
            return result;
        }

        /// <summary>The skewness of the nonzero (voiced) values of a contour about a given centre.</summary>
        /// <param name="data">The values; exactly 0 and -0 are left out, as in <see cref="Mean"/>.</param>
        /// <param name="mean">The centre of the moments, used as given (normally <see cref="Mean"/> of
        /// <paramref name="data"/>).</param>
        /// <returns>m3 / m2^1.5 with the population moments m2, m3 (divisor: the number of nonzero values);
        /// 0 if there are no nonzero values; m3 itself (which is then 0) if m2 is 0.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="data"/> is null.</exception>
        public static double Skewness(double[] data, double mean)
        {
            if (data == null)
            {
                throw new ArgumentNullException(nameof(data));
            }
            double result;
            NativeMethods.Check(NativeMethods.korvel_analysis_skewness(data, data.LongLength, mean, out result), nameof(data));
            return result;
        }

        /// <summary>Releases the signal and the results at once. A second call does nothing. A call while
        /// <see cref="F0"/> runs on another thread waits for it to finish.</summary>
        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        /// <summary>The common body of <see cref="Dispose()"/> and of the finaliser: releases the native memory.
        /// A derived class that overrides it must call this base implementation.</summary>
        /// <param name="disposing">True when called by <see cref="Dispose()"/>, false when called by the
        /// finaliser. Both release the native memory, which no other object owns.</param>
        protected virtual void Dispose(bool disposing)
        {
            if (disposing)
            {
                lock (gate)
                {
                    Release();
                }
            }
            else
            {
                // The finaliser runs only once nothing references the object, so no call can be running; and
                // the lock is not taken on the finaliser thread.
                Release();
            }
        }

        // The C interface's names in a refusal of the signal, in this class's terms.
        private static string[,] SignalNames(string samples)
        {
            return new[,]
            {
                { "length", samples + ".Length", samples }, { "samples", samples, samples },
                { "frame_period", "frame period", samples }, { "frequency", "frequency", "frequency" },
            };
        }

        private static void RequirePositive(int frequency)
        {
            if (frequency <= 0)
            {
                throw new ArgumentOutOfRangeException(nameof(frequency), frequency, "The sampling rate must be positive.");
            }
        }

        // Reports the native memory of a new object: the signal as doubles, and the contour and frame times
        // that the object keeps from its first F0 on (both sized by the frame count).
        private void ReportMemory(long length)
        {
            int frames;
            NativeMethods.Check(NativeMethods.korvel_analysis_frame_count(handle, out frames), null);
            long bytes = 8 * length + 16L * frames;
            NativeMethods.AddMemoryPressure(bytes);
            memoryPressure = bytes;
        }

        // The release step: at most once, even if the finaliser and Dispose could both get here.
        private void Release()
        {
            IntPtr analysis = Interlocked.Exchange(ref handle, IntPtr.Zero);
            if (analysis != IntPtr.Zero)
            {
                NativeMethods.korvel_analysis_delete(analysis);
                long bytes = Interlocked.Exchange(ref memoryPressure, 0);
                if (bytes > 0)
                {
                    NativeMethods.RemoveMemoryPressure(bytes);
                }
            }
        }
    }
}
