using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Korvel
{
    /// <summary>The C interface of the native library, and the translation of its status codes.</summary>
    internal static class NativeMethods
    {
        // Resolved by Mono through Korvel.Analysis.dll.config when installed, or found next to the
        // assembly as libkorvel.so (korvel.dll on Windows).
        private const string Library = "korvel";

        internal const int Ok = 0;
        internal const int ErrorInvalidArgument = 1;
        internal const int ErrorLength = 2;
        internal const int ErrorDisposed = 3;
        internal const int ErrorOutOfMemory = 4;
        internal const int ErrorInternal = 5;
        internal const int ErrorInterrupted = 6;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr korvel_analysis_new_int16([In] short[] samples, long length, int frequency, out int status);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr korvel_analysis_new_float([In] float[] samples, long length, int frequency, out int status);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void korvel_analysis_delete(IntPtr analysis);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_analysis_frame_count(IntPtr analysis, out int frames);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_analysis_f0(IntPtr analysis, [Out] double[] f0, int capacity);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_analysis_mean([In] double[] data, long length, out double result);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_analysis_skewness([In] double[] data, long length, double mean, out double result);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern long korvel_analysis_live_count();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int InterruptCallback(IntPtr userData);

        [StructLayout(LayoutKind.Sequential)]
        internal struct F0SettingsRecord
        {
            internal ulong StructSize;
            internal double FramePeriod;
            internal double F0Floor;
            internal double F0Ceil;
            internal double ChannelsInOctave;
            internal long Speed;
            internal double AllowedRange;
            internal long Refine;
            internal long Robust; // from version 3 of the C interface
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct CheapTrickSettingsRecord
        {
            internal ulong StructSize;
            internal double Q1;
            internal double F0Floor;
            internal long FftSize;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct D4CSettingsRecord
        {
            internal ulong StructSize;
            internal double Threshold;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct TelephoneBandRecord
        {
            internal ulong StructSize;
            internal long TelephoneBand;
            internal double LowEdgeDb;
            internal double HighEdgeDb;
            internal double LowSideDb;
            internal double HighSideDb;
            internal long Windows;
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_c_api_version();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_f0_settings_init(ref F0SettingsRecord settings, ulong structSize);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_cheaptrick_settings_init(ref CheapTrickSettingsRecord settings, ulong structSize);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_d4c_settings_init(ref D4CSettingsRecord settings, ulong structSize);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_f0_frame_count(int frequency, long length, double framePeriod, out int frames);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_f0([In] double[] x, long length, int frequency, ref F0SettingsRecord settings,
            [Out] double[] temporalPositions, [Out] double[] f0, int capacity, InterruptCallback interrupt, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_cheaptrick_fft_size(int frequency, double f0Floor, out int fftSize);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_cheaptrick([In] double[] x, long length, int frequency, [In] double[] temporalPositions,
            [In] double[] f0, int frames, ref CheapTrickSettingsRecord settings, [Out] double[] envelope, long capacity,
            InterruptCallback interrupt, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_d4c([In] double[] x, long length, int frequency, [In] double[] temporalPositions,
            [In] double[] f0, int frames, int fftSize, ref D4CSettingsRecord settings, [Out] double[] aperiodicity,
            long capacity, InterruptCallback interrupt, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int korvel_check_telephone_band([In] double[] x, long length, int frequency,
            ref TelephoneBandRecord result);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        private static extern IntPtr korvel_version();

        // Strings are returned as pointers: they belong to the library and the marshaller must not free them.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        private static extern IntPtr korvel_strerror(int status);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        private static extern IntPtr korvel_last_error_message();

        // The native memory reported to the garbage collector by all objects together; the tests check that
        // it returns to its start when every object is released.
        private static long reportedMemory;

        internal static long ReportedMemory
        {
            get { return Interlocked.Read(ref reportedMemory); }
        }

        internal static void AddMemoryPressure(long bytes)
        {
            GC.AddMemoryPressure(bytes);
            Interlocked.Add(ref reportedMemory, bytes);
        }

        internal static void RemoveMemoryPressure(long bytes)
        {
            GC.RemoveMemoryPressure(bytes);
            Interlocked.Add(ref reportedMemory, -bytes);
        }

        internal static string LibraryVersion
        {
            get { return Marshal.PtrToStringAnsi(korvel_version()); }
        }

        /// <summary>Throws the exception a .NET caller expects for a failed native call.</summary>
        internal static void Check(int status, string paramName)
        {
            Check(status, paramName, null);
        }

        /// <summary>As <see cref="Check(int, string)"/>, with the native message in the caller's names:
        /// <paramref name="names"/> pairs the C interface's parameter and field names with the .NET ones
        /// (the parameter or property the caller set), and the first of them the message mentions becomes the
        /// exception's parameter name.</summary>
        internal static void Check(int status, string paramName, string[,] names)
        {
            if (status != Ok)
            {
                string message = Describe(status);
                if (names != null)
                {
                    message = Translated(message, names, ref paramName);
                }
                throw ExceptionFor(status, message, paramName);
            }
        }

        /// <summary>The status's description and the calling thread's last native error message.</summary>
        internal static string Describe(int status)
        {
            return Marshal.PtrToStringAnsi(korvel_strerror(status)) + ": " + Marshal.PtrToStringAnsi(korvel_last_error_message());
        }

        // Each row of `names`: the C name, its .NET text, the parameter it belongs to. Whole words only.
        private static string Translated(string message, string[,] names, ref string paramName)
        {
            int first = int.MaxValue;
            string result = message;
            for (int i = 0; i < names.GetLength(0); i++)
            {
                int at = WholeWord(message, names[i, 0], 0);
                if (at < 0)
                {
                    continue;
                }
                if (at < first)
                {
                    first = at;
                    paramName = names[i, 2];
                }
                result = ReplaceWholeWords(result, names[i, 0], names[i, 1]);
            }
            return result;
        }

        // Where `word` first stands in `text` from `start` on as a whole word (not inside a longer name),
        // or -1. String search only: the assembly references mscorlib alone.
        private static int WholeWord(string text, string word, int start)
        {
            for (int at = text.IndexOf(word, start, StringComparison.Ordinal); at >= 0;
                 at = text.IndexOf(word, at + 1, StringComparison.Ordinal))
            {
                int end = at + word.Length;
                if ((at == 0 || !IsWordChar(text[at - 1])) && (end == text.Length || !IsWordChar(text[end])))
                {
                    return at;
                }
            }
            return -1;
        }

        private static string ReplaceWholeWords(string text, string word, string replacement)
        {
            var result = new System.Text.StringBuilder();
            int from = 0;
            for (int at = WholeWord(text, word, 0); at >= 0; at = WholeWord(text, word, from))
            {
                result.Append(text, from, at - from).Append(replacement);
                from = at + word.Length;
            }
            return result.Append(text, from, text.Length - from).ToString();
        }

        private static bool IsWordChar(char c)
        {
            return char.IsLetterOrDigit(c) || c == '_';
        }

        internal static Exception ExceptionFor(int status, string message, string paramName)
        {
            switch (status)
            {
                case ErrorInvalidArgument:
                case ErrorLength:
                    return new ArgumentException(message, paramName);
                case ErrorDisposed:
                    return new ObjectDisposedException(typeof(Analysis).FullName, message);
                case ErrorOutOfMemory:
                    return new OutOfMemoryException(message);
                case ErrorInterrupted:
                    return new OperationCanceledException(message);
                default:
                    return new InvalidOperationException(message);
            }
        }
    }
}
