// Reads one CTest run's log and prints it by test program: one line for each
// program whose tests all passed, and each failed test's output in full.
// The last line is the count for the run's summary; the exit status is 1
// when any test failed, timed out or did not run, or when the log holds no
// finished run at all (a run that could not start is no pass).
//
//   node tools/ctest-summary.mjs TESTS_JSON CTEST_LOG
//
// TESTS_JSON is `ctest --show-only=json-v1`, which names each test's command
// and so its program.
import { readFileSync } from "node:fs";
import { basename } from "node:path";

const [testsJson, logFile] = process.argv.slice(2);

function programOf(command) {
  if (!command || command.length === 0) return "?";
  // Under an emulator (wine-run) the program is the first .exe argument.
  const exe = command.find((part) => /\.exe$/i.test(part));
  return basename(exe ?? command[0]).replace(/\.exe$/i, "");
}

const programByTest = new Map();
try {
  for (const t of JSON.parse(readFileSync(testsJson, "utf8")).tests ?? []) {
    programByTest.set(t.name, programOf(t.command));
  }
} catch (e) {
  console.log(`cannot read the test list ${testsJson}: ${e.message}`);
}

const lines = readFileSync(logFile, "utf8").split("\n");
// " 12/503 Test  #40: Suite.Name ......   Passed    0.01 sec"; a test run
// again (--repeat) has its later results without the "12/503".
const result = /^\s*(?:\d+\/\d+\s+)?Test\s+#\d+: (\S+) \.*\s*(?:\*\*\*)?(.*?)\s+[0-9.]+ sec\s*$/;
const boundary = /^\s*(?:Start\s+\d+: |(?:\d+\/\d+\s+)?Test\s+#\d+: |\d+% tests passed|The following tests)/;

const outcome = new Map(); // test -> { status, output }; a test run again keeps its last outcome
const firstFailure = new Map(); // test -> { status, output } of its first run that did not pass
for (let i = 0; i < lines.length; i++) {
  const m = result.exec(lines[i]);
  if (!m) continue;
  const output = [];
  if (m[2] !== "Passed" && m[2] !== "Skipped") {
    for (let j = i + 1; j < lines.length && !boundary.test(lines[j]); j++) output.push(lines[j]);
    if (!firstFailure.has(m[1])) firstFailure.set(m[1], { status: m[2], output });
  }
  outcome.set(m[1], { status: m[2], output });
}

const finished = lines.some((l) => /^\d+% tests passed/.test(l));
const byProgram = new Map();
for (const [test, o] of outcome) {
  const program = programByTest.get(test) ?? "?";
  if (!byProgram.has(program)) byProgram.set(program, { passed: 0, skipped: 0, failed: [] });
  const p = byProgram.get(program);
  if (o.status === "Passed") p.passed++;
  else if (o.status === "Skipped") p.skipped++;
  else p.failed.push({ test, ...o });
}

let passed = 0, skipped = 0, failed = 0;
const width = Math.max(0, ...[...byProgram.keys()].map((k) => k.length));
for (const [program, p] of [...byProgram].sort((a, b) => a[0].localeCompare(b[0]))) {
  passed += p.passed;
  skipped += p.skipped;
  failed += p.failed.length;
  const n = p.passed + p.skipped + p.failed.length;
  const counts = `${n} test${n === 1 ? "" : "s"}` + (p.skipped ? `, ${p.skipped} skipped` : "");
  if (p.failed.length === 0) {
    console.log(`  ok      ${program.padEnd(width)}  ${counts}`);
    continue;
  }
  console.log(`  FAILED  ${program.padEnd(width)}  ${counts}, ${p.failed.length} failed`);
  for (const f of p.failed) {
    console.log(`---- ${f.test}: ${f.status}`);
    for (const l of f.output) console.log(l);
  }
}

// A test that passed only when started again is named with what its first
// run printed, so that an intermittent fault is seen, not hidden.
const again = [...firstFailure].filter(([test]) => outcome.get(test)?.status === "Passed");
for (const [test, f] of again) {
  console.log(`---- ${test}: ${f.status}, then passed when started again`);
  for (const l of f.output) console.log(l);
}

const total = passed + skipped + failed;
if (!finished) {
  console.log(lines.slice(-30).join("\n"));
  console.log(`SUMMARY no finished run (${total} tests seen)`);
  process.exit(1);
}
console.log(
  `SUMMARY ${total} tests` +
    (skipped ? `, ${skipped} skipped` : "") +
    (again.length ? `, ${again.length} passed when started again` : "") +
    (failed ? `, ${failed} FAILED` : ""),
);
process.exit(failed > 0 || total === 0 ? 1 : 0);
