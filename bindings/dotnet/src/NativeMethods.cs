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

        /// <summary>Throws the exception a .NET caller expects for a failed native call.</summary>
        internal static void Check(int status, string paramName)
        {
            if (status != Ok)
            {
                throw ExceptionFor(status, Describe(status), paramName);
            }
        }

        /// <summary>The status's description and the calling thread's last native error message.</summary>
        internal static string Describe(int status)
        {
            return Marshal.PtrToStringAnsi(korvel_strerror(status)) + ": " + Marshal.PtrToStringAnsi(korvel_last_error_message());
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
                default:
                    return new InvalidOperationException(message);
            }
        }
    }
}
