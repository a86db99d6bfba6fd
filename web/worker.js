// The analysis, off the page's thread. Every request carries the page's run id and every reply
// repeats it, so the page can drop replies to a run it has moved past; the page ends a worker that is
// busy with a superseded run and starts a new one.
//   {type: "analyse", id, samples, rate, columns, options} -> progress..., result | error
//     (the result carries the telephone-band check, null under the robust mode, which is its remedy)
//   {type: "spectrogram", id, view, first, last, columns} -> spectrogram (of samples first..last-1)
//   {type: "live-start", id, rate, options}               -> (nothing; live input: a live stream)
//   {type: "live-push", id, samples, end}                  -> frames (those that became final; end:
//                                                             the samples pushed so far)
//   {type: "live-finish", id, end}                         -> frames (the rest, final: true)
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

// The live stream of a live input, one per worker. Its calls are chained so that pushes reach it in
// the order they came, even while the stream is still being made.
let live = null;

function liveStart({ rate, options = {} }) {
  const made = korvel.createF0Stream(rate, options);
  live = { made, chain: made };
  return made;
}

function liveFrames(id, end, frames, final = false) {
  self.postMessage({ type: "frames", id, end, final, times: frames.times, f0: frames.f0 },
    [frames.times.buffer, frames.f0.buffer]);
}

function livePush({ id, samples, end }) {
  const current = live;
  current.chain = current.chain.then(async () => liveFrames(id, end, await (await current.made).push(samples)));
  return current.chain;
}

function liveFinish({ id, end }) {
  const current = live;
  current.chain = current.chain.then(async () => {
    const stream = await current.made;
    const rest = await stream.finish();
    await stream.dispose();
    liveFrames(id, end, rest, true);
  });
  return current.chain;
}

const handlers = { analyse, spectrogram: view, "live-start": liveStart, "live-push": livePush, "live-finish": liveFinish };

self.onmessage = async ({ data }) => {
  try {
    await handlers[data.type](data);
  } catch (error) {
    self.postMessage({ type: "error", id: data.id, request: data.type,
      message: error instanceof Error ? error.message : String(error) });
  }
};
