// An outside program using the installed assembly: prints the voiced mean of a 200 Hz tone.
using System;

internal static class InstallConsumer
{
    private static int Main()
    {
        var tone = new short[16000];
        for (int n = 0; n < tone.Length; n++)
        {
            tone[n] = (short)(8000 * Math.Sin(2 * Math.PI * 200.0 * n / 16000));
        }
        using (var a = new Korvel.Analysis(tone, 16000))
        {
            double[] f0 = a.F0();
            double mean = Korvel.Analysis.Mean(f0);
            Console.WriteLine("{0} frames, mean F0 {1:F1} Hz", f0.Length, mean);
            return f0.Length == 201 && Math.Abs(mean - 200.0) < 2.0 ? 0 : 1;
        }
    }
}
