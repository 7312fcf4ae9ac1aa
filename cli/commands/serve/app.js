// The playground's page: the catalogue, a chain of steps with a control for
// every parameter, and the pictures, code and command that the server sends
// back. Every picture is computed by the server; the page only builds steps.
"use strict";

const $ = (id) => document.getElementById(id);
const state = {
  catalogue: null,
  page: null,
  input: "chart.png",
  files: [],    // {name, picture, width, height}
  blobs: new Map(),  // name -> the bytes uploaded, to load again after the server let them go
  steps: [],    // {entry, values: {param: literal}, assign: literal or null, table: literal, bypass}
  selected: -1,
  version: 0,   // counts changes of what the result depends on
  want: null,   // the request to send next: "preview" or "full"
  inflight: null, fullTimer: 0,
  failed: null,  // {index, message} of the step where the chain fails
  alpha: false,  // the last picture has something in its fourth bytes
  keepAlpha: false,
  zoom: 0,       // 0 fits the pane, else 1 or 2 screen pixels a picture pixel
  result: null,  // the last answer shown
};
const entries = new Map();  // line -> catalogue entry
const token = (document.querySelector('meta[name="xkvpic-token"]') || {}).content || "";

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k in e && typeof v !== "string") e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

function showStatus(text, error) {
  const s = $("status");
  s.textContent = text;
  s.classList.toggle("error", !!error);
}

async function api(path, options) {
  options = Object.assign({}, options);
  options.headers = Object.assign({ "X-Xkvpic-Token": token }, options.headers);
  let response;
  try {
    response = await fetch(path, options);
  } catch (e) {
    if (e.name === "AbortError") throw e;
    throw new Error("the server is not answering: is xkvpic serve still running?");
  }
  const type = response.headers.get("Content-Type") || "";
  const body = type.startsWith("application/json") ? await response.json() : null;
  if (!response.ok) {
    const error = new Error(body && body.error ? body.error : "HTTP " + response.status);
    error.status = response.status;
    error.body = body;
    error.dropped = response.status === 410 || !!(body && body.dropped);
    throw error;
  }
  return body;
}

const fileUrl = (name) => `/api/pages/${state.page}/files/${encodeURIComponent(name)}`;
const inputFile = () => state.files.find((f) => f.name === state.input) || { width: 384, height: 256 };

// ---------------------------------------------------------------- values as steps write them

function quoteString(text) { return '"' + text.replace(/"/g, '""') + '"'; }

function numberLiteral(v, type) {
  if (type === "integer") return String(Math.round(Number(v) || 0));
  const n = Number(v) || 0;
  return String(Math.round(n * 1e6) / 1e6);
}

function pictures() { return state.files.filter((f) => f.picture); }
function dataFiles() { return state.files.filter((f) => !f.picture); }

// The range of a numeric control: from the notes, relative to the input's size where the
// parameter is a column, a row or a distance.
function rangeOf(p) {
  const input = state.files.find((f) => f.name === state.input) || { width: 384, height: 256 };
  const r = p.range;
  if (!r) return p.type === "integer" ? { min: -255, max: 255, step: 1 } : { min: -2, max: 2, step: 0.01 };
  if (r.of === "value") return r;
  const size = r.of === "width" ? input.width : input.height;
  return { min: Math.round(r.min * size), max: Math.round(r.max * size), step: 1 };
}

// Initial values: the note's example, with files that the page does not have replaced.
function initialValue(p) {
  const v = p.default || "";
  const have = (name) => state.files.some((f) => f.name === name);
  switch (p.type) {
    case "picture": return v === "@" || v === "nil" || have(v) ? v : "@";
    case "memoryblock":
      if (p.byref || have(v)) return p.byref ? "nil" : v;
      return tables["table-" + v] ? "table-" + v : "table-identity.tbl";
    case "string": return v.startsWith('"') || v === "nil" || have(v) ? v : "nil";
    case "color": return /^&c[0-9A-Fa-f]{6}$/.test(v) ? v : "&c3366CC";
    case "boolean": return v === "true" || v === "false" ? v : "false";
    default: return v || "0";
  }
}

function classSettings(entry, example) {
  const values = {};
  const inner = example.replace(/^[^(]*\(?/, "").replace(/\)$/, "");
  for (const part of inner.split(/,\s*/)) {
    const m = /^(\w+)=(.*)$/.exec(part);
    if (m && entry.properties.some((p) => p.name === m[1])) values[m[1]] = m[2];
  }
  return values;
}

function newStep(entry) {
  const step = { entry, values: {}, assign: null, table: "identity", bypass: false };
  if (entry.kind === "class") {
    for (const p of entry.properties) step.values[p.name] = p.default;
    Object.assign(step.values, classSettings(entry, entry.example));
  } else {
    for (const p of entry.params) step.values[p.name] = initialValue(p);
  }
  return step;
}

// A class's properties with each MinS before its MaxS, the rest as registered.
function orderedProperties(entry) {
  const names = new Set(entry.properties.map((p) => p.name));
  const placed = new Set();
  const out = [];
  for (const p of entry.properties) {
    if (placed.has(p.name)) continue;
    const pair = /^Max(.+)$/.exec(p.name);
    if (pair && names.has("Min" + pair[1]) && !placed.has("Min" + pair[1])) {
      const min = entry.properties.find((q) => q.name === "Min" + pair[1]);
      out.push(min);
      placed.add(min.name);
    }
    out.push(p);
    placed.add(p.name);
  }
  return out;
}

function stepText(step) {
  const e = step.entry;
  if (e.kind === "class") {
    const parts = [];
    if (e.table && step.table) parts.push(step.table === "identity" ? "identity" : "cube=" + step.table);
    for (const p of e.properties) {
      const v = step.values[p.name];
      if (v !== p.default) parts.push(p.name + "=" + v);
    }
    return e.name + (parts.length ? "(" + parts.join(", ") + ")" : "");
  }
  const args = e.params.map((p) => step.values[p.name]);
  return e.name + (args.length ? "(" + args.join(", ") + ")" : "") +
         (step.assign != null ? "=" + step.assign : "");
}

// The steps that run: a bypassed step is left out of the chain.
const running = () => state.steps.filter((s) => !s.bypass);

// ---------------------------------------------------------------- undo and redo of the chain

const history = { past: [], future: [], current: "[]", timer: 0 };

function snapshot() {
  return JSON.stringify(state.steps.map((s) => ({ line: s.entry.line, values: s.values, assign: s.assign,
                                                  table: s.table, bypass: s.bypass })));
}

function restore(text) {
  state.steps = JSON.parse(text).map((s) => Object.assign({ entry: entries.get(s.line) }, s))
    .filter((s) => s.entry);
  for (const s of state.steps) delete s.line;
  state.selected = Math.min(state.selected, state.steps.length - 1);
}

// Records the chain as one point of the history; value changes are gathered for a moment
// so that a slider's drag is one point, not one for each of its values.
function commit() {
  clearTimeout(history.timer);
  history.timer = 0;
  const now = snapshot();
  if (now === history.current) return;
  history.past.push(history.current);
  if (history.past.length > 200) history.past.shift();
  history.current = now;
  history.future = [];
  historyButtons();
}
function commitSoon() { clearTimeout(history.timer); history.timer = setTimeout(commit, 500); }

function historyButtons() {
  $("undo").disabled = !history.past.length && !history.timer;
  $("redo").disabled = !history.future.length;
}

function travel(back) {
  if (history.timer) commit();
  const from = back ? history.past : history.future;
  if (!from.length) return;
  (back ? history.future : history.past).push(history.current);
  history.current = from.pop();
  restore(history.current);
  renderSteps();
  historyButtons();
  update(true);
  showStatus(back ? "Undone" : "Redone");
}

// ---------------------------------------------------------------- files

// 256-byte tables that the page makes itself, uploaded like any file so that the command can
// use them too.
const tables = {
  "table-identity.tbl": (i) => i,
  "table-invert.tbl": (i) => 255 - i,
  "table-posterize.tbl": (i) => Math.min(255, Math.floor(i / 64) * 85),
  "table-solarize.tbl": (i) => Math.min(255, 2 * (i < 128 ? i : 255 - i)),
  "table-gamma.tbl": (i) => Math.round(255 * Math.pow(i / 255, 0.5)),
};

// An upload goes as a form with one file; a server that takes the raw bytes only (it answers
// 415) gets them so.
async function upload(name, bytes) {
  if (bytes.size !== undefined && bytes.size > state.catalogue.maxUploadBytes)
    throw new Error(`${name} is larger than 50 MB, the most that the playground takes`);
  const path = `/api/pages/${state.page}/files?name=${encodeURIComponent(name)}`;
  let answer;
  try {
    const form = new FormData();
    form.append("file", bytes instanceof Blob ? bytes : new Blob([bytes]), name);
    answer = await api(path, { method: "POST", body: form });
  } catch (e) {
    if (e.status !== 415) throw e;
    answer = await api(path, { method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: bytes });
  }
  answer.kind = answer.kind || (answer.picture ? "picture" : "data");
  answer.picture = answer.kind === "picture";
  state.blobs.set(answer.name, bytes);
  state.files = state.files.filter((f) => f.name !== answer.name);
  state.files.push(answer);
  return answer;
}

async function ensureTable(name) {
  if (!tables[name] || state.files.some((f) => f.name === name)) return;
  const bytes = new Uint8Array(256);
  for (let i = 0; i < 256; ++i) bytes[i] = tables[name](i);
  await upload(name, new Blob([bytes]));
}

// Opens a file; one chosen as a picture that is no picture is refused at once.
async function openFile(file, asInput, asPicture) {
  try {
    showStatus("Reading " + file.name + "…");
    const answer = await upload(file.name, file);
    if ((asInput || asPicture) && !answer.picture) {
      state.files = state.files.filter((f) => f.name !== answer.name);
      throw new Error(`${file.name} is not a picture that xkvpic reads (PNG, JPEG, GIF, TIFF, WebP, BMP or .ppic): ` +
                      "it was not used");
    }
    if (asInput) state.input = answer.name;
    renderInput();
    renderSteps();
    if (asInput) await showBefore();
    update(true);
    return answer;
  } catch (e) {
    if (e.dropped) showDropped(e.message);
    else showStatus(e.message, true);
    return null;
  }
}

function pickFile(accept, asPicture, then) {
  const input = el("input", { type: "file", accept });
  input.addEventListener("change", async () => {
    if (!input.files.length) return;
    const answer = await openFile(input.files[0], false, asPicture);
    if (answer) then(answer.name);
  });
  input.click();
}

// The server let this page's pictures go to stay within its memory: a new page with the
// same files, on request.
function showDropped(message) {
  $("notice-text").textContent = "The server let this page's pictures go to save memory (" + message +
    "): load the picture again to go on.";
  $("notice").hidden = false;
  showStatus("The picture must be loaded again", true);
}

async function loadAgain() {
  try {
    const page = await api("/api/pages", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    state.page = page.page;
    const kept = [...state.blobs.entries()];
    const chart = state.catalogue.chart;
    state.files = [{ name: chart.name, picture: true, kind: "picture", width: chart.width, height: chart.height }];
    for (const [name, bytes] of kept) await upload(name, bytes);
    if (!state.files.some((f) => f.name === state.input && f.picture)) state.input = chart.name;
    $("notice").hidden = true;
    renderInput();
    renderSteps();
    await showBefore();
    update(true);
  } catch (e) {
    showStatus(e.message, true);
  }
}

// ---------------------------------------------------------------- controls

function numberControl(p, value, set) {
  const r = rangeOf(p);
  const range = el("input", { type: "range", min: r.min, max: r.max, step: r.step, value,
                              "data-param": p.name });
  const box = el("input", { type: "number", min: r.min, max: r.max, step: r.step, value, "data-box": p.name });
  range.addEventListener("input", () => { box.value = range.value; set(numberLiteral(range.value, p.type)); });
  box.addEventListener("change", () => { range.value = box.value; set(numberLiteral(box.value, p.type)); });
  return el("div", { class: "pair" }, range, box);
}

function selectControl(options, value, set, extra) {
  const s = el("select", {});
  for (const [v, label] of options) s.append(el("option", { value: v }, label));
  if (extra) s.append(el("option", { value: "\u0000add" }, extra.label));
  s.value = value;
  s.addEventListener("change", () => {
    if (s.value === "\u0000add") { s.value = value; extra.pick((name) => { set(name); renderSteps(); }); return; }
    set(s.value);
  });
  return s;
}

function pictureControl(value, set, withNil) {
  const options = [["@", "the current picture (@)"]];
  for (const f of pictures()) options.push([f.name, f.name === "chart.png" ? "chart.png (the test chart)" : f.name]);
  if (withNil) options.push(["nil", "nil"]);
  return selectControl(options, value, set,
    { label: "another picture…", pick: (done) => pickFile("image/*,.ppic,.bmp", true, done) });
}

function blockControl(value, set) {
  const options = [["nil", "nil"]];
  for (const name of Object.keys(tables)) options.push([name, name + " (made by the page)"]);
  for (const f of dataFiles()) if (!tables[f.name]) options.push([f.name, f.name]);
  return selectControl(options, value, async (v) => { await ensureTable(v); set(v); },
    { label: "a file…", pick: (done) => pickFile("", false, done) });
}

function stringControl(value, set) {
  const isText = value.startsWith('"');
  const options = [["nil", "nil"], ["\u0000text", "text…"]];
  for (const f of state.files) options.push([f.name, f.name + " (its bytes)"]);
  const s = selectControl(options, isText ? "\u0000text" : value, (v) => {
    if (v === "\u0000text") set(quoteString(""));
    else set(v);
    renderSteps();
  }, { label: "a file…", pick: (done) => pickFile("", false, done) });
  if (!isText) return s;
  const text = el("input", { type: "text", value: value.slice(1, -1).replace(/""/g, '"'), "data-box": "text" });
  text.addEventListener("input", () => set(quoteString(text.value)));
  return el("div", { class: "pair" }, s, text);
}

function colorControl(value, set) {
  const c = el("input", { type: "color", value: "#" + value.slice(2).toLowerCase() });
  c.addEventListener("input", () => set("&c" + c.value.slice(1).toUpperCase()));
  return c;
}

function booleanControl(value, set) {
  const on = value === "true";
  const b = el("input", { type: "checkbox", class: "switch", checked: on, role: "switch", "aria-checked": String(on) });
  b.addEventListener("change", () => { b.setAttribute("aria-checked", String(b.checked)); set(b.checked ? "true" : "false"); });
  return b;
}

function controlFor(p, value, set) {
  if (p.byref) return el("span", { class: "fixed" }, value + " (byref: filled by the call)");
  switch (p.type) {
    case "integer": case "double": return numberControl(p, value, set);
    case "boolean": return booleanControl(value, set);
    case "color": return colorControl(value, set);
    case "picture": return pictureControl(value, set, true);
    case "memoryblock": return blockControl(value, set);
    case "string": return stringControl(value, set);
    default: return el("span", { class: "fixed" }, value);
  }
}

// A parameter's row; each of its controls is named after the parameter and the step.
let rowCount = 0;
function row(label, type, control, flag, stepName) {
  const id = "label-" + ++rowCount;
  for (const c of control.matches("input, select") ? [control] : control.querySelectorAll("input, select")) {
    const extra = c.dataset.box ? " value" : "";
    c.setAttribute("aria-label", `${label}${extra} (${stepName})`);
  }
  return el("div", { class: "control" },
    el("label", { id }, label, " ", el("i", {}, type)), control,
    flag ? el("div", { class: "flag" }, flag) : null);
}

// Puts the focus on a control of step i after the list is made again (focus would go to the
// page's body otherwise).
function focusStep(i, selector) {
  const items = document.querySelectorAll("#steps > .step");
  if (!items.length) { $("to-catalogue").focus(); return; }
  const li = items[Math.max(0, Math.min(i, items.length - 1))];
  const target = (selector && li.querySelector(selector)) || li.querySelector(".step-head button");
  target.focus({ preventScroll: true });
  li.scrollIntoView({ block: "nearest" });
}

function renderSteps() {
  const list = $("steps");
  list.textContent = "";
  $("empty").hidden = state.steps.length > 0;
  const off = state.steps.filter((s) => s.bypass).length;
  $("count").textContent = state.steps.length ? `(${state.steps.length}${off ? `, ${off} bypassed` : ""})` : "";
  state.steps.forEach((step, i) => {
    const e = step.entry;
    const label = `step ${i + 1}, ${e.name}`;
    const changed = () => { commitSoon(); historyButtons(); showRegion(); update(false); };
    const structural = (focus) => { commit(); renderSteps(); update(true); if (focus) focus(); };
    const move = (d, which) => {
      const j = i + d;
      if (j < 0 || j >= state.steps.length) return;
      [state.steps[i], state.steps[j]] = [state.steps[j], state.steps[i]];
      if (state.selected === i) state.selected = j;
      structural(() => focusStep(j, which));
    };
    const body = el("div", { class: "step-body" }, el("p", { class: "note" }, e.description));
    if (e.kind === "class") {
      if (e.table) {
        const options = [["identity", "the identity"]];
        for (const f of dataFiles()) if (/\.cube$/i.test(f.name)) options.push([f.name, f.name]);
        body.append(row("table", "cube file", selectControl(options, step.table, (v) => { step.table = v; changed(); },
          { label: "a .cube file…", pick: (done) => pickFile(".cube", false, (name) => { step.table = name; done(name); update(true); }) }),
          null, label));
      }
      for (const p of orderedProperties(e))
        body.append(row(p.name, p.type, controlFor(p, step.values[p.name], (v) => { step.values[p.name] = v; changed(); }),
          p.misnamed ? `${p.name} is ${p.misnamed}: the name is swapped by design` : null, label));
    } else {
      for (const p of e.params)
        body.append(row(p.name, p.type, controlFor(p, step.values[p.name], (v) => { step.values[p.name] = v; changed(); }),
          null, label));
      if (e.assignable) {
        const on = booleanControl(step.assign != null ? "true" : "false", (v) => {
          step.assign = v === "true" ? "@" : null; structural(() => focusStep(i, `[aria-label^="assign"]`));
        });
        body.append(row("assign", "a picture to it", on, null, label));
        if (step.assign != null)
          body.append(row("value", "picture", pictureControl(step.assign, (v) => { step.assign = v; changed(); }, false),
            null, label));
      }
    }
    const button = (cls, text, name, extra, onclick) =>
      el("button", Object.assign({ type: "button", class: cls, title: name, "aria-label": `${name} (${label})`, onclick }, extra), text);
    const item = el("li", {
      class: "step" + (i === state.selected ? " selected" : "") + (step.bypass ? " bypassed" : "") +
             (state.failed && state.failed.index === i ? " failed" : ""),
      "data-name": e.name, onfocusin: () => select(i), onpointerdown: () => select(i) },
      el("div", { class: "step-head" },
        el("b", {}, `${i + 1}. ${e.name}`),
        button("bypass", eye(step.bypass), "bypass", { "aria-pressed": String(step.bypass) }, () => {
          step.bypass = !step.bypass; structural(() => focusStep(i, ".bypass")); }),
        button("reset", "↺", "reset to the defaults", {}, () => {
          const fresh = newStep(e);
          step.values = fresh.values; step.assign = fresh.assign; step.table = fresh.table;
          structural(() => focusStep(i, ".reset")); }),
        button("up", "↑", "move up", {}, () => move(-1, ".up")),
        button("down", "↓", "move down", {}, () => move(1, ".down")),
        button("remove", "✕", "remove", {}, () => {
          state.steps.splice(i, 1);
          state.selected = -1;
          structural(() => focusStep(i, ".remove"));
        })),
      body);
    list.append(item);
  });
  showRegion();
}

// The bypass button's eye, struck through while the step is bypassed.
function eye(shut) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "18");
  svg.setAttribute("height", "18");
  svg.setAttribute("aria-hidden", "true");
  svg.innerHTML = '<path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z" fill="none" stroke="currentColor" stroke-width="2"/>' +
    '<circle cx="12" cy="12" r="3" fill="currentColor"/>' +
    (shut ? '<line x1="3" y1="21" x2="21" y2="3" stroke="currentColor" stroke-width="2.5"/>' : "");
  return svg;
}

function select(i) {
  if (state.selected === i) return;
  state.selected = i;
  document.querySelectorAll("#steps > .step").forEach((li, j) => li.classList.toggle("selected", i === j));
  showRegion();
}

// ---------------------------------------------------------------- a region drawn on the picture

// The rectangle that the selected step's parameters describe, in the input's pixels, with a
// way to set it: InvertXKV's left, top, width and height, or a class's MinX to MaxY.
function regionOf(step) {
  if (!step) return null;
  const v = step.values, n = (k) => Math.round(Number(v[k]) || 0);
  const { width: W, height: H } = inputFile();
  if (step.entry.kind === "class") {
    if (!["MinX", "MaxX", "MinY", "MaxY"].every((k) => k in v)) return null;
    const x1 = n("MinX"), y1 = n("MinY");
    const x2 = n("MaxX") > x1 && n("MaxX") < W ? n("MaxX") : W;
    const y2 = n("MaxY") > y1 && n("MaxY") < H ? n("MaxY") : H;
    return { x: x1, y: y1, w: x2 - x1, h: y2 - y1, set: (x, y, w, h) => {
      v.MinX = String(x); v.MinY = String(y); v.MaxX = String(x + w); v.MaxY = String(y + h); } };
  }
  const names = (step.entry.params || []).map((p) => p.name);
  if (!["left", "top", "width", "height"].every((k) => names.includes(k))) return null;
  return { x: n("left"), y: n("top"), w: n("width"), h: n("height"), set: (x, y, w, h) => {
    v.left = String(x); v.top = String(y); v.width = String(w); v.height = String(h); } };
}

function showRegion() {
  const r = regionOf(state.steps[state.selected]);
  const { width: W, height: H } = inputFile();
  for (const box of document.querySelectorAll(".region")) {
    box.hidden = !r;
    if (!r) continue;
    const clip = (a, b, size) => [Math.max(0, a), Math.min(size, a + b)];
    const [x1, x2] = clip(r.x, r.w, W), [y1, y2] = clip(r.y, r.h, H);
    Object.assign(box.style, { left: `${100 * x1 / W}%`, top: `${100 * y1 / H}%`,
      width: `${100 * Math.max(0, x2 - x1) / W}%`, height: `${100 * Math.max(0, y2 - y1) / H}%` });
  }
}

// Dragging the rectangle moves it; dragging its corner sizes it.
function regionDrag(box) {
  box.append(el("span", { class: "handle" }));
  box.setAttribute("aria-hidden", "true");
  box.addEventListener("pointerdown", (ev) => {
    const step = state.steps[state.selected];
    const r = regionOf(step);
    if (!r) return;
    ev.preventDefault();
    ev.stopPropagation();
    box.setPointerCapture(ev.pointerId);
    const sizing = ev.target.classList.contains("handle");
    const frame = box.parentElement.getBoundingClientRect();
    const { width: W, height: H } = inputFile();
    const x0 = ev.clientX, y0 = ev.clientY;
    const move = (e) => {
      const dx = Math.round((e.clientX - x0) / frame.width * W), dy = Math.round((e.clientY - y0) / frame.height * H);
      if (sizing) r.set(r.x, r.y, Math.max(1, Math.min(W - r.x, r.w + dx)), Math.max(1, Math.min(H - r.y, r.h + dy)));
      else r.set(Math.max(0, Math.min(W - r.w, r.x + dx)), Math.max(0, Math.min(H - r.h, r.y + dy)), r.w, r.h);
      showRegion();
      update(false);
    };
    const up = () => {
      box.removeEventListener("pointermove", move);
      box.removeEventListener("pointerup", up);
      renderSteps();
      commit();
      update(true);
    };
    box.addEventListener("pointermove", move);
    box.addEventListener("pointerup", up);
  });
}

// ---------------------------------------------------------------- catalogue and input

async function addStep(e) {
  const step = newStep(e);
  for (const p of e.params || []) if (p.type === "memoryblock" && !p.byref) await ensureTable(step.values[p.name]);
  state.steps.push(step);
  state.selected = state.steps.length - 1;
  commit();
  renderSteps();
  update(true);
  focusStep(state.selected, ".step-body input, .step-body select");
}

function renderCatalogue() {
  const groups = $("groups");
  for (const g of state.catalogue.groups) {
    const d = el("details", { open: true }, el("summary", {}, g.title));
    for (const e of g.entries) {
      entries.set(e.line, e);
      const args = e.kind === "class" ? "class" : e.params.length ? "(" + e.params.map((p) => p.name).join(", ") + ")" : "";
      d.append(el("button", { type: "button", class: "entry", "data-line": e.line, title: e.line + "\n\n" + e.description,
        onclick: () => addStep(e) }, el("b", {}, e.name), " ", el("span", { class: "args" }, args), el("small", {}, e.description)));
    }
    groups.append(d);
  }
  $("filter").addEventListener("input", () => {
    const q = $("filter").value.trim().toLowerCase();
    let shown = 0;
    for (const d of groups.querySelectorAll("details")) {
      let any = false;
      for (const b of d.querySelectorAll(".entry")) {
        b.hidden = !!q && !b.dataset.line.toLowerCase().includes(q) && !b.textContent.toLowerCase().includes(q);
        any = any || !b.hidden;
      }
      d.hidden = !any;
      if (any && q) d.open = true;
      shown += any;
    }
    $("filter-none").hidden = shown > 0;
  });
  // Arrows move between the entries that are shown.
  const visible = () => [...groups.querySelectorAll(".entry")].filter((b) => !b.hidden && b.closest("details").open);
  $("filter").addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowDown" && visible().length) { ev.preventDefault(); visible()[0].focus(); }
  });
  groups.addEventListener("keydown", (ev) => {
    if (!ev.target.classList.contains("entry") || (ev.key !== "ArrowDown" && ev.key !== "ArrowUp")) return;
    ev.preventDefault();
    const all = visible(), i = all.indexOf(ev.target);
    if (ev.key === "ArrowUp" && i === 0) $("filter").focus();
    else if (all[i + (ev.key === "ArrowDown" ? 1 : -1)]) all[i + (ev.key === "ArrowDown" ? 1 : -1)].focus();
  });
}

function renderInput() {
  const s = $("input");
  s.textContent = "";
  for (const f of pictures())
    s.append(el("option", { value: f.name }, `${f.name} (${f.width} × ${f.height})`));
  s.value = state.input;
}

// ---------------------------------------------------------------- running

function previewBox() {
  const input = inputFile();
  const shown = Math.max(256, $("after-figure").clientWidth * (window.devicePixelRatio || 1));
  const width = Math.min(2048, Math.ceil(shown / 128) * 128);
  return { width, height: Math.max(16, Math.ceil(width * input.height / input.width)) };
}

function runBody(preview) {
  const body = { input: state.input, steps: running().map(stepText), alpha: state.keepAlpha && state.alpha };
  if (preview) body.preview = previewBox();
  return body;
}

// One request at a time for the page: a change while one is under way waits for it and then
// sends the chain as it is by then (the latest values win, the ones on the way are skipped);
// a full-size render under way is given up for a newer request, so that a preview never
// waits behind it. The full picture follows once the controls rest.
function update(now) {
  ++state.version;
  clearTimeout(state.fullTimer);
  want("preview");
  state.fullTimer = setTimeout(() => { state.fullTimer = 0; want("full"); }, now ? 0 : 350);
}

function want(kind) {
  state.want = kind;
  pump();
}

function pump() {
  const busy = state.inflight;
  if (busy) {
    if (busy.kind === "full" && state.want) busy.controller.abort();
    return;
  }
  if (!state.want) return;
  const kind = state.want, version = state.version, controller = new AbortController();
  state.want = null;
  state.inflight = { kind, controller };
  const sent = running();
  api(`/api/pages/${state.page}/run`, {
    method: "POST", headers: { "Content-Type": "application/json" }, signal: controller.signal,
    body: JSON.stringify(runBody(kind === "preview")) })
    .then((answer) => {
      // A preview of values on the way is worth showing; a full picture only of the latest.
      if (version === state.version || (kind === "preview" && state.want)) show(answer, version);
    })
    .catch(async (e) => {
      if (e.name === "AbortError" || version !== state.version) return;
      // The server stopped the render for another request of the page: it is asked again.
      if (e.status === 409) { if (!state.want) state.want = kind; return; }
      if (e.dropped) { showDropped(e.message); return; }
      let n = failingStep(e);
      if (!n && sent.length && e.status === 422) n = await locate(sent, version);
      if (version === state.version) showError(e, sent, n);
    })
    .finally(() => { state.inflight = null; pump(); });
}

// The chain fails at a step: the step is marked, and the code, the command and the
// download say so instead of showing what the chain made before.
// The number of the step that a failure names, or 0.
function failingStep(e) {
  if (e.body && Number.isInteger(e.body.step)) return e.body.step;
  const m = /^step (\d+)\b/.exec(e.message);
  return m ? Number(m[1]) : 0;
}

// An exception raised while a step runs does not say which step raised it: the shortest
// part of the chain that fails, found by halving, does.
async function locate(sent, version) {
  let lo = 1, hi = sent.length;
  while (lo < hi && version === state.version) {
    const mid = Math.floor((lo + hi) / 2);
    try {
      await api(`/api/pages/${state.page}/run`, {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ input: state.input, steps: sent.slice(0, mid).map(stepText), preview: previewBox() }) });
      lo = mid + 1;
    } catch (e) {
      if (e.status !== 422) return 0;
      hi = mid;
    }
  }
  return lo;
}

function showError(e, sent, n) {
  const index = n ? state.steps.indexOf(sent[n - 1]) : -1;
  state.failed = index >= 0 ? { index, message: e.message } : null;
  const where = index >= 0 ? `at step ${index + 1} (${state.steps[index].entry.name})` : "";
  const said = index >= 0 ? e.message.replace(/^step \d+\b:?\s*/, "") : e.message;
  const text = `The chain fails${where ? " " + where : ""}: ${said}`;
  showStatus(text, true);
  document.querySelectorAll("#steps > .step").forEach((li, i) => li.classList.toggle("failed", i === index));
  $("lines").textContent = "";
  $("histogram").textContent = "";
  $("code").textContent = "' " + text;
  // A comment in the shell that the command is for: cmd.exe's REM on Windows.
  $("command").textContent = (state.catalogue.shell === "cmd" ? "REM " : "# ") + text;
  $("code").classList.add("failing");
  $("command").classList.add("failing");
  $("files").textContent = "";
  const d = $("download");
  d.removeAttribute("href");
  d.setAttribute("aria-disabled", "true");
  d.textContent = `No download: the chain fails${where ? " " + where : ""}`;
  const after = $("after");
  after.removeAttribute("data-serial");
  after.dataset.state = "error";
}

function show(answer, version) {
  state.failed = null;
  document.querySelectorAll("#steps .step.failed").forEach((li) => li.classList.remove("failed"));
  $("code").classList.remove("failing");
  $("command").classList.remove("failing");
  const after = $("after");
  after.dataset.state = "loading";
  after.onload = () => {
    after.dataset.kind = answer.preview ? "preview" : "full";
    after.dataset.state = "ready";
  };
  // The pixels are read from a picture of their own: the one shown may be replaced by a
  // newer answer before it has loaded.
  const pixels = new Image();
  pixels.onload = () => {
    readPixels(pixels, answer.preview ? "preview" : "full");
    canvases[answer.preview ? "preview" : "full"].version = version;
    if (typeof answer.alpha === "boolean") setAlpha(answer.alpha);
  };
  pixels.src = answer.result;
  if (typeof answer.alpha !== "boolean" && answer.preview)
    fourthBytes(answer.result).then((on) => { if (version === state.version) setAlpha(on); }, () => {});
  after.dataset.serial = answer.result;
  after.src = answer.result;
  state.result = answer;
  if (!answer.preview) sizeCanvases();
  $("after-label").textContent = `${answer.width} × ${answer.height}` +
    (answer.preview ? " (preview)" : "") + ` in ${Math.round(answer.milliseconds)} ms`;
  showStatus(answer.preview ? "Preview" : "Full size: the command below writes exactly this picture", false);
  $("code").textContent = answer.code || "' no steps: p is the input picture";
  $("command").textContent = answer.command;
  const lines = $("lines");
  lines.textContent = "";
  for (const l of answer.lines) lines.append(el("div", {}, l.line));
  $("histogram").innerHTML = answer.histogram || "";
  const files = $("files");
  files.textContent = "";
  if (answer.files.length) {
    files.append("Files the command reads (run it in the folder that holds them): ");
    answer.files.forEach((name, i) => {
      if (i) files.append(", ");
      files.append(el("a", { href: fileUrl(name), download: name }, name));
    });
  }
  const d = $("download");
  d.removeAttribute("aria-disabled");
  d.textContent = "Download the result (PNG, full size)";
  if (!answer.preview) d.href = answer.result + "?download=1";
}

// Whether a preview has anything in its pixels' fourth bytes: a preview comes as a BMP of 32
// bits a pixel when it has, and the browser shows such a BMP as opaque, so its bytes are read.
async function fourthBytes(path) {
  const response = await fetch(path, { headers: { "X-Xkvpic-Token": token } });
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (bytes.length < 54 || bytes[0] !== 0x42 || bytes[1] !== 0x4d) return false;
  const view = new DataView(bytes.buffer);
  if (view.getUint16(28, true) !== 32) return false;
  for (let i = view.getUint32(10, true) + 3; i < bytes.length; i += 4) if (bytes[i]) return true;
  return false;
}

function setAlpha(on) {
  if (on === state.alpha) return;
  state.alpha = on;
  $("alpha-row").hidden = !on;
  // The command follows: it writes --alpha only when asked and when there is alpha to keep.
  if (state.keepAlpha) update(true);
}

// ---------------------------------------------------------------- pixels, zoom and the divider

// The pixels of the pictures: the input, the latest preview and the latest full-size result.
const canvases = {};
function readPixels(img, key) {
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext("2d", { willReadFrequently: true });
  g.drawImage(img, 0, 0);
  canvases[key] = { g, width: c.width, height: c.height, version: -1 };
  return g;
}

function pixelText(c, fx, fy) {
  const x = Math.min(c.width - 1, Math.floor(fx * c.width));
  const y = Math.min(c.height - 1, Math.floor(fy * c.height));
  const d = c.g.getImageData(x, y, 1, 1).data;
  const hex = (v) => v.toString(16).padStart(2, "0").toUpperCase();
  return { x, y, text: `&c${hex(d[0])}${hex(d[1])}${hex(d[2])} (${d[0]}, ${d[1]}, ${d[2]})` };
}

// The value under the pointer is read from the full-size result when it is of the chain as
// it stands, and only otherwise from the scaled preview.
function trackPointer(img) {
  img.addEventListener("mousemove", (ev) => {
    const r = img.getBoundingClientRect();
    const fx = (ev.clientX - r.left) / r.width, fy = (ev.clientY - r.top) / r.height;
    if (fx < 0 || fy < 0 || fx >= 1 || fy >= 1) return;
    const parts = [];
    if (canvases.before) {
      const p = pixelText(canvases.before, fx, fy);
      parts.push(`before x ${p.x}, y ${p.y}: ${p.text}`);
    }
    const full = canvases.full && canvases.full.version === state.version ? canvases.full : null;
    const c = full || canvases.preview;
    if (c) {
      const p = pixelText(c, fx, fy);
      parts.push(`after x ${p.x}, y ${p.y}: ${p.text}${full ? "" : " (preview)"}`);
    }
    $("pixel").textContent = parts.join("; ");
  });
}

// At 100 % and 200 % the pictures are shown at their full size, and the frames scroll together.
function sizeCanvases() {
  const w = state.result && !state.result.preview ? state.result.width : inputFile().width;
  const dpr = window.devicePixelRatio || 1;
  $("pictures").style.setProperty("--zoom-width", `${(w * state.zoom) / dpr}px`);
}

function setZoom(z) {
  state.zoom = z;
  $("pictures").classList.toggle("zoomed", z > 0);
  for (const b of document.querySelectorAll(".zoom")) b.setAttribute("aria-pressed", String(Number(b.dataset.zoom) === z));
  for (const f of document.querySelectorAll(".frame")) {
    if (z) { f.tabIndex = 0; f.setAttribute("role", "group"); f.setAttribute("aria-label", `${f.id === "before-frame" ? "Before" : "After"}: drag or use the arrows to pan`); }
    else { f.removeAttribute("tabindex"); f.removeAttribute("role"); f.removeAttribute("aria-label"); }
  }
  sizeCanvases();
}

function pan(frame) {
  const other = () => frame.id === "before-frame" ? $("after-frame") : $("before-frame");
  frame.addEventListener("scroll", () => {
    const o = other();
    if (o.scrollLeft !== frame.scrollLeft || o.scrollTop !== frame.scrollTop) {
      o.scrollLeft = frame.scrollLeft;
      o.scrollTop = frame.scrollTop;
    }
  });
  frame.addEventListener("pointerdown", (ev) => {
    if (!state.zoom || ev.button !== 0) return;
    ev.preventDefault();
    frame.setPointerCapture(ev.pointerId);
    const x0 = ev.clientX + frame.scrollLeft, y0 = ev.clientY + frame.scrollTop;
    const move = (e) => { frame.scrollLeft = x0 - e.clientX; frame.scrollTop = y0 - e.clientY; };
    const up = () => { frame.removeEventListener("pointermove", move); frame.removeEventListener("pointerup", up); };
    frame.addEventListener("pointermove", move);
    frame.addEventListener("pointerup", up);
  });
}

function setSplit(percent) {
  const v = Math.max(0, Math.min(100, Math.round(percent)));
  $("pictures").style.setProperty("--split", v + "%");
  const d = $("divider");
  d.setAttribute("aria-valuenow", String(v));
  d.setAttribute("aria-valuetext", `${v} %`);
}

function divider() {
  const d = $("divider");
  d.addEventListener("pointerdown", (ev) => {
    ev.preventDefault();
    d.setPointerCapture(ev.pointerId);
    const r = $("pictures").getBoundingClientRect();
    const move = (e) => setSplit(100 * (e.clientX - r.left) / r.width);
    const up = () => { d.removeEventListener("pointermove", move); d.removeEventListener("pointerup", up); };
    d.addEventListener("pointermove", move);
    d.addEventListener("pointerup", up);
  });
  d.addEventListener("keydown", (ev) => {
    const now = Number(d.getAttribute("aria-valuenow"));
    const to = { ArrowLeft: now - 2, ArrowDown: now - 2, ArrowRight: now + 2, ArrowUp: now + 2,
                 PageDown: now - 10, PageUp: now + 10, Home: 0, End: 100 }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    setSplit(to);
  });
}

const setMode = (split) => {
  $("pictures").classList.toggle("split", split);
  $("mode-split").setAttribute("aria-pressed", String(split));
  $("mode-side").setAttribute("aria-pressed", String(!split));
  $("divider").hidden = !split;
};

// The input as `xkvpic run` writes it with no steps: the picture every step starts from.
async function showBefore() {
  const answer = await api(`/api/pages/${state.page}/run`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ input: state.input, steps: [] }) });
  const before = $("before");
  before.onload = () => readPixels(before, "before");
  before.src = answer.result;
  $("before-label").textContent = `${state.input}, ${answer.width} × ${answer.height}`;
  sizeCanvases();
}

async function copy(id, button) {
  const text = $(id).textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const area = el("textarea", { value: text });
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
    button.focus();
  }
  button.textContent = "Copied";
  showStatus(id === "code" ? "The REALbasic code is copied" : "The command is copied");
  setTimeout(() => { button.textContent = "Copy"; }, 1200);
}

async function start() {
  try {
    state.catalogue = await api("/api/catalogue");
    $("plugin").textContent = `every method and class that ${state.catalogue.plugin} registers, ` +
      "computed by the plugin exactly as xkvpic run computes it";
    const page = await api("/api/pages", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    state.page = page.page;
    state.input = page.input;
    const chart = state.catalogue.chart;
    state.files = [{ name: chart.name, picture: true, kind: "picture", width: chart.width, height: chart.height }];
    renderCatalogue();
    renderInput();
    renderSteps();
    historyButtons();
    await showBefore();
    update(true);
  } catch (e) {
    if (e.dropped) showDropped(e.message);
    else showStatus(e.message, true);
  }
}

$("input").addEventListener("change", async () => {
  state.input = $("input").value;
  renderSteps();
  try { await showBefore(); } catch (e) { if (e.dropped) showDropped(e.message); else showStatus(e.message, true); }
  update(true);
});
$("open").addEventListener("change", () => { if ($("open").files.length) openFile($("open").files[0], true, true); });
for (const b of document.querySelectorAll(".copy")) b.addEventListener("click", () => copy(b.dataset.copy, b));
$("mode-side").addEventListener("click", () => setMode(false));
$("mode-split").addEventListener("click", () => setMode(true));
for (const b of document.querySelectorAll(".zoom")) b.addEventListener("click", () => setZoom(Number(b.dataset.zoom)));
$("undo").addEventListener("click", () => travel(true));
$("redo").addEventListener("click", () => travel(false));
$("to-catalogue").addEventListener("click", () => {
  $("catalogue").scrollIntoView({ block: "start" });
  $("filter").focus({ preventScroll: true });
  $("filter").select();  // what is typed next replaces the last filter
});
$("reload-picture").addEventListener("click", loadAgain);
$("keep-alpha").addEventListener("change", () => {
  state.keepAlpha = $("keep-alpha").checked;
  $("keep-alpha").setAttribute("aria-checked", String(state.keepAlpha));
  update(true);
});
document.addEventListener("keydown", (ev) => {
  if (!(ev.ctrlKey || ev.metaKey) || ev.key.toLowerCase() !== "z" || ev.altKey) return;
  // Text boxes keep their own undo.
  const t = ev.target;
  if (t.matches && t.matches('input[type=text], input[type=search], input[type=number], textarea')) return;
  ev.preventDefault();
  travel(!ev.shiftKey);
});
trackPointer($("before"));
trackPointer($("after"));
for (const box of document.querySelectorAll(".region")) regionDrag(box);
pan($("before-frame"));
pan($("after-frame"));
divider();
let dragging = 0;
document.addEventListener("dragenter", (e) => { e.preventDefault(); ++dragging; $("drop").hidden = false; });
document.addEventListener("dragleave", () => { if (--dragging <= 0) { dragging = 0; $("drop").hidden = true; } });
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => {
  e.preventDefault();
  dragging = 0;
  $("drop").hidden = true;
  if (e.dataTransfer.files.length) openFile(e.dataTransfer.files[0], true, true);
});
start();
