// Run in a fresh project that installed the packed tarball: the package as its users get it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { f0, mean, skewness, cheaptrickFftSize } from "korvel";

test("the installed package analyses a tone and ships its types", async () => {
  const fs = 16000;
  const x = new Float32Array(fs);
  for (let i = 0; i < x.length; ++i) x[i] = 0.4 * Math.sin(2 * Math.PI * 200 * i / fs);
  const result = await f0(x, fs);
  assert.equal(result.f0.length, 201);
  const m = mean(result.f0);
  assert.ok(Math.abs(m - 200) < 1, `mean ${m}`);
  assert.ok(Number.isFinite(skewness(result.f0, m)));
  assert.equal(await cheaptrickFftSize(fs), 1024);
  // CommonJS callers get the same module through require().
  const required = createRequire(import.meta.url)("korvel");
  assert.equal((await required.f0(x, fs)).f0.length, 201);
  const manifest = createRequire(import.meta.url).resolve("korvel/package.json");
  assert.ok(existsSync(new URL("lib/index.d.ts", `file://${manifest}`)));
});
