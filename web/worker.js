// The analysis, off the page's thread: samples in, contour, statistics and spectrogram out.
import * as korvel from "./korvel/index.js";

self.onmessage = async ({ data }) => {
  const { samples, rate, columns } = data;
  try {
    const progress = (stage, fraction) => self.postMessage({ type: "progress", stage, fraction });
    progress("estimating F0", 0);
    const contour = await korvel.f0(samples, rate, {
      onProgress: (f) => progress(f < 0.5 ? "estimating F0" : f < 1 ? "refining F0" : "F0 done", f * 0.9),
    });
    progress("spectrogram", 0.9);
    const picture = await korvel.spectrogram(samples, rate, columns);
    const mean = korvel.mean(contour.f0);
    const skewness = korvel.skewness(contour.f0, mean);
    self.postMessage({ type: "result", times: contour.times, f0: contour.f0, mean, skewness, spectrogram: picture },
      [contour.times.buffer, contour.f0.buffer, picture.levels.buffer]);
  } catch (error) {
    self.postMessage({ type: "error", message: error instanceof Error ? error.message : String(error) });
  }
};
