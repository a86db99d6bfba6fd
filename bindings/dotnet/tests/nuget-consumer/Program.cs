using System;
using System.IO;
using System.Text;

namespace Consumer
{
    /// <summary>
    /// A program as a user of the Korvel.Analysis package writes it: reads a 16-bit mono WAVE file and prints
    /// the F0 contour, one frame per line as the bits of each value in hexadecimal, then the mean and the
    /// skewness of the voiced frames the same way, the size of a pointer (which native library loaded) and the
    /// assembly's version.
    /// </summary>
    public static class Program
    {
        public static int Main(string[] args)
        {
            if (args.Length != 1)
            {
                Console.Error.WriteLine("usage: Consumer.exe FILE.wav");
                return 2;
            }
            int rate;
            short[] samples = ReadWave(args[0], out rate);
            using (var analysis = new Korvel.Analysis(samples, rate))
            {
                double[] f0 = analysis.F0();
                var output = new StringBuilder();
                foreach (double value in f0)
                {
                    output.AppendLine(Bits(value));
                }
                double mean = Korvel.Analysis.Mean(f0);
                output.AppendLine("mean " + Bits(mean));
                output.AppendLine("skewness " + Bits(Korvel.Analysis.Skewness(f0, mean)));
                output.AppendLine("pointer " + IntPtr.Size);
                output.AppendLine("version " + typeof(Korvel.Analysis).Assembly.GetName().Version);
                Console.Write(output.ToString());
            }
            return 0;
        }

        private static string Bits(double value)
        {
            return BitConverter.DoubleToInt64Bits(value).ToString("x16");
        }

        // The "fmt " and "data" chunks of a RIFF/WAVE file with 16-bit mono PCM samples.
        private static short[] ReadWave(string path, out int rate)
        {
            using (var reader = new BinaryReader(File.OpenRead(path)))
            {
                if (Encoding.ASCII.GetString(reader.ReadBytes(4)) != "RIFF")
                {
                    throw new InvalidDataException(path + " is not a RIFF file");
                }
                reader.ReadInt32();
                if (Encoding.ASCII.GetString(reader.ReadBytes(4)) != "WAVE")
                {
                    throw new InvalidDataException(path + " is not a WAVE file");
                }
                rate = 0;
                while (true)
                {
                    string id = Encoding.ASCII.GetString(reader.ReadBytes(4));
                    int size = reader.ReadInt32();
                    if (id == "fmt ")
                    {
                        byte[] format = reader.ReadBytes(size + (size & 1));
                        if (BitConverter.ToInt16(format, 0) != 1 || BitConverter.ToInt16(format, 2) != 1 ||
                            BitConverter.ToInt16(format, 14) != 16)
                        {
                            throw new InvalidDataException(path + " is not 16-bit mono PCM");
                        }
                        rate = BitConverter.ToInt32(format, 4);
                    }
                    else if (id == "data")
                    {
                        var samples = new short[size / 2];
                        for (int i = 0; i < samples.Length; i++)
                        {
                            samples[i] = reader.ReadInt16();
                        }
                        return samples;
                    }
                    else
                    {
                        reader.ReadBytes(size + (size & 1));
                    }
                }
            }
        }
    }
}
