// The analysis, off the page's thread. Every request carries the page's run id and every reply
// repeats it, so the page can drop replies to a run it has moved past; the page ends a worker that is
// busy with a superseded run and starts a new one.
//   {type: "analyse", id, samples, rate, columns, options} -> progress..., result | error
//     (the result carries the telephone-band check, null under the robust mode, which is its remedy)
//   {type: "spectrogram", id, view, first, last, columns} -> spectrogram (of samples first..last-1)
//   {type: "contour", id, samples, rate}                  -> contour (live input: a recent window)
import * as korvel from "./korvel/index.js";

let kept = null; // { id, samples, rate }: the signal of the last analysis, for views of it

async function analyse({ id, samples, rate, columns, options = {} }) {
  const progress = (stage, fraction) => self.postMessage({ type: "progress", id, stage, fraction });
  progress("estimating F0", 0);
  const contour = await korvel.f0(samples, rate, {
    ...options,
    onProgress: (f) => progress(f < 0.5 ? "estimating F0" : f < 1 ? "refining F0" : "F0 done", f * 0.9),
  });
  const band = options.robust ? null : await korvel.checkTelephoneBand(samples, rate);
  progress("spectrogram", 0.9);
  const picture = await korvel.spectrogram(samples, rate, columns);
  const mean = korvel.mean(contour.f0);
  const skewness = korvel.skewness(contour.f0, mean);
  kept = { id, samples, rate };
  self.postMessage({ type: "result", id, times: contour.times, f0: contour.f0, mean, skewness, spectrogram: picture,
    telephoneBand: band?.telephoneBand ?? false },
    [contour.times.buffer, contour.f0.buffer, picture.levels.buffer]);
}

async function view({ id, view: key, first, last, columns }) {
  if (!kept || kept.id !== id) return;
  const picture = await korvel.spectrogram(kept.samples.subarray(first, last), kept.rate, columns);
  self.postMessage({ type: "spectrogram", id, view: key, first, last, spectrogram: picture }, [picture.levels.buffer]);
}

async function contour({ id, samples, rate }) {
  const c = await korvel.f0(samples, rate);
  self.postMessage({ type: "contour", id, times: c.times, f0: c.f0 }, [c.times.buffer, c.f0.buffer]);
}

const handlers = { analyse, spectrogram: view, contour };

self.onmessage = async ({ data }) => {
  try {
    await handlers[data.type](data);
  } catch (error) {
    self.postMessage({ type: "error", id: data.id, request: data.type,
      message: error instanceof Error ? error.message : String(error) });
  }
};
