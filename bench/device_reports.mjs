// The reports a test device prints, one JSON object a line, for the web benchmarks.
// `next(check)` answers the first report that passes `check`: the newest report of its kind if
// that passes already (a report can come before the reply of the request that caused it), else
// the next that does; it fails with a clear error after `patience` ms instead of hanging.
import { createInterface } from "node:readline";

export function followReports(device, patience = 60000) {
  const latest = new Map();
  const watchers = [];
  createInterface({ input: device.stdout }).on("line", (line) => {
    let report;
    try { report = JSON.parse(line); } catch { return; }
    latest.set(report.event, report);
    for (const w of [...watchers]) w(report);
  });
  return (check, what = "a report") => {
    for (const report of latest.values())
      if (check(report)) return Promise.resolve(report);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        watchers.splice(watchers.indexOf(watch), 1);
        reject(new Error(`the device never reported ${what}`));
      }, patience);
      const watch = (r) => {
        if (!check(r)) return;
        clearTimeout(timer);
        watchers.splice(watchers.indexOf(watch), 1);
        resolve(r);
      };
      watchers.push(watch);
    });
  };
}
