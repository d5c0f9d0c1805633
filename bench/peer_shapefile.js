// The npm package "shapefile" as a peer of shpio_bench: reads every shape
// and record of BASE.shp/.dbf and prints the seconds its own work took, or
// "skip: reason".   node peer_shapefile.js BASE
let shapefile;
try {
  shapefile = require("shapefile");
} catch (e) {
  console.log("skip: npm package shapefile not installed in .peers/");
  process.exit(0);
}

async function main() {
  const base = process.argv[2];
  const t0 = process.hrtime.bigint();
  const source = await shapefile.open(base + ".shp", base + ".dbf");
  let total = 0;
  for (;;) {
    const r = await source.read();
    if (r.done) break;
    total += Object.keys(r.value.properties).length;
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if (total < 0) console.log("");
  console.log(seconds.toFixed(6));
}

main().catch((e) => {
  console.log("failed: " + e.message);
  process.exit(1);
});
