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
  steps: [],    // {entry, values: {param: literal}, assign: literal or null, table: literal}
  selected: -1,
  busy: false, again: false, fullTimer: 0, sequence: 0,
  full: null,   // the last full-size answer
};
const entries = new Map();  // line -> catalogue entry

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
  let response;
  try {
    response = await fetch(path, options);
  } catch (e) {
    throw new Error("the server is not answering: is xkvpic serve still running?");
  }
  const type = response.headers.get("Content-Type") || "";
  const body = type.startsWith("application/json") ? await response.json() : null;
  if (!response.ok) throw new Error(body && body.error ? body.error : "HTTP " + response.status);
  return body;
}

const fileUrl = (name) => `/api/pages/${state.page}/files/${encodeURIComponent(name)}`;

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
  const step = { entry, values: {}, assign: null, table: "identity" };
  if (entry.kind === "class") {
    for (const p of entry.properties) step.values[p.name] = p.default;
    Object.assign(step.values, classSettings(entry, entry.example));
  } else {
    for (const p of entry.params) step.values[p.name] = initialValue(p);
  }
  return step;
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

async function upload(name, bytes) {
  if (bytes.size !== undefined && bytes.size > state.catalogue.maxUploadBytes)
    throw new Error(`${name} is larger than 50 MB, the most that the playground takes`);
  const answer = await api(`/api/pages/${state.page}/files?name=${encodeURIComponent(name)}`, {
    method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: bytes });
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

async function openFile(file, asInput) {
  try {
    showStatus("Reading " + file.name + "…");
    const answer = await upload(file.name, file);
    if (asInput && answer.picture) state.input = answer.name;
    renderInput();
    renderSteps();
    await showBefore();
    update(true);
    return answer;
  } catch (e) {
    showStatus(e.message, true);
    return null;
  }
}

function pickFile(accept, then) {
  const input = el("input", { type: "file", accept });
  input.addEventListener("change", async () => {
    if (!input.files.length) return;
    const answer = await openFile(input.files[0], false);
    if (answer) then(answer.name);
  });
  input.click();
}

// ---------------------------------------------------------------- controls

function numberControl(p, value, set) {
  const r = rangeOf(p);
  const range = el("input", { type: "range", min: r.min, max: r.max, step: r.step, value,
                              "data-param": p.name, "aria-label": p.name });
  const box = el("input", { type: "number", min: r.min, max: r.max, step: r.step, value,
                            "aria-label": p.name + " value" });
  range.addEventListener("input", () => { box.value = range.value; set(numberLiteral(range.value, p.type)); });
  box.addEventListener("change", () => { range.value = box.value; set(numberLiteral(box.value, p.type)); });
  return el("div", { class: "pair" }, range, box);
}

function selectControl(options, value, set, extra) {
  const s = el("select", { "aria-label": "choose" });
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
    { label: "another picture…", pick: (done) => pickFile("image/*,.ppic,.bmp", done) });
}

function blockControl(value, set) {
  const options = [["nil", "nil"]];
  for (const name of Object.keys(tables)) options.push([name, name + " (made by the page)"]);
  for (const f of dataFiles()) if (!tables[f.name]) options.push([f.name, f.name]);
  const s = selectControl(options, value, async (v) => { await ensureTable(v); set(v); },
    { label: "a file…", pick: (done) => pickFile("", done) });
  return s;
}

function stringControl(value, set) {
  const isText = value.startsWith('"');
  const options = [["nil", "nil"], ["\u0000text", "text…"]];
  for (const f of state.files) options.push([f.name, f.name + " (its bytes)"]);
  const s = selectControl(options, isText ? "\u0000text" : value, (v) => {
    if (v === "\u0000text") set(quoteString(""));
    else set(v);
    renderSteps();
  }, { label: "a file…", pick: (done) => pickFile("", done) });
  if (!isText) return s;
  const text = el("input", { type: "text", value: value.slice(1, -1).replace(/""/g, '"'), "aria-label": "text" });
  text.addEventListener("input", () => set(quoteString(text.value)));
  return el("div", { class: "pair" }, s, text);
}

function colorControl(value, set) {
  const c = el("input", { type: "color", value: "#" + value.slice(2).toLowerCase() });
  c.addEventListener("input", () => set("&c" + c.value.slice(1).toUpperCase()));
  return c;
}

function booleanControl(value, set) {
  const b = el("input", { type: "checkbox", class: "switch", checked: value === "true", role: "switch" });
  b.addEventListener("change", () => set(b.checked ? "true" : "false"));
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

function row(label, type, control, flag) {
  return el("div", { class: "control" },
    el("label", {}, label, " ", el("i", {}, type)), control,
    flag ? el("div", { class: "flag" }, flag) : null);
}

function renderSteps() {
  const list = $("steps");
  list.textContent = "";
  $("empty").hidden = state.steps.length > 0;
  $("count").textContent = state.steps.length ? `(${state.steps.length})` : "";
  state.steps.forEach((step, i) => {
    const e = step.entry;
    const changed = (v) => { update(false); return v; };
    const move = (d) => {
      const j = i + d;
      if (j < 0 || j >= state.steps.length) return;
      [state.steps[i], state.steps[j]] = [state.steps[j], state.steps[i]];
      renderSteps();
      update(true);
    };
    const body = el("div", { class: "step-body" }, el("p", { class: "note" }, e.description));
    if (e.kind === "class") {
      if (e.table) {
        const options = [["identity", "the identity"]];
        for (const f of dataFiles()) if (/\.cube$/i.test(f.name)) options.push([f.name, f.name]);
        body.append(row("table", "cube file", selectControl(options, step.table, (v) => { step.table = v; changed(); },
          { label: "a .cube file…", pick: (done) => pickFile(".cube", (name) => { step.table = name; done(name); update(true); }) })));
      }
      for (const p of e.properties)
        body.append(row(p.name, p.type, controlFor(p, step.values[p.name], (v) => { step.values[p.name] = v; changed(); }),
          p.misnamed ? `${p.name} is ${p.misnamed}: the name is swapped by design` : null));
    } else {
      for (const p of e.params)
        body.append(row(p.name, p.type, controlFor(p, step.values[p.name], (v) => { step.values[p.name] = v; changed(); })));
      if (e.assignable) {
        const on = booleanControl(step.assign != null ? "true" : "false", (v) => {
          step.assign = v === "true" ? "@" : null; renderSteps(); update(true);
        });
        body.append(row("assign", "a picture to it", on));
        if (step.assign != null)
          body.append(row("value", "picture", pictureControl(step.assign, (v) => { step.assign = v; changed(); }, false)));
      }
    }
    const item = el("li", { class: "step" + (i === state.selected ? " selected" : ""), "data-name": e.name },
      el("div", { class: "step-head" },
        el("b", {}, `${i + 1}. ${e.name}`),
        el("button", { type: "button", title: "move up", "aria-label": "move up", onclick: () => move(-1) }, "↑"),
        el("button", { type: "button", title: "move down", "aria-label": "move down", onclick: () => move(1) }, "↓"),
        el("button", { type: "button", title: "remove", "aria-label": "remove", onclick: () => {
          state.steps.splice(i, 1); state.selected = -1; renderSteps(); update(true); } }, "✕")),
      body);
    list.append(item);
  });
}

// ---------------------------------------------------------------- catalogue and input

function renderCatalogue() {
  const groups = $("groups");
  for (const g of state.catalogue.groups) {
    const d = el("details", { open: true }, el("summary", {}, g.title));
    for (const e of g.entries) {
      entries.set(e.line, e);
      const args = e.kind === "class" ? "class" : e.params.length ? "(" + e.params.map((p) => p.name).join(", ") + ")" : "";
      d.append(el("button", { type: "button", class: "entry", "data-line": e.line, title: e.line + "\n\n" + e.description,
        onclick: async () => {
          const step = newStep(e);
          for (const p of e.params || []) if (p.type === "memoryblock" && !p.byref) await ensureTable(step.values[p.name]);
          state.steps.push(step);
          state.selected = state.steps.length - 1;
          renderSteps();
          update(true);
        } }, el("b", {}, e.name), " ", el("span", { class: "args" }, args), el("small", {}, e.description)));
    }
    groups.append(d);
  }
  $("filter").addEventListener("input", () => {
    const q = $("filter").value.toLowerCase();
    for (const b of groups.querySelectorAll(".entry"))
      b.hidden = q && !b.dataset.line.toLowerCase().includes(q) && !b.textContent.toLowerCase().includes(q);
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
  const input = state.files.find((f) => f.name === state.input);
  const shown = Math.max(256, $("after-figure").clientWidth * (window.devicePixelRatio || 1));
  const width = Math.min(2048, Math.ceil(shown / 128) * 128);
  return { width, height: Math.max(16, Math.ceil(width * input.height / input.width)) };
}

async function run(preview) {
  const body = { input: state.input, steps: state.steps.map(stepText) };
  if (preview) body.preview = previewBox();
  return api(`/api/pages/${state.page}/run`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

// A preview at once (one at a time: a change while one is under way sends
// another when it is back), the full picture once the controls rest.
function update(now) {
  clearTimeout(state.fullTimer);
  state.fullTimer = setTimeout(runFull, now ? 0 : 350);
  if (!now) runPreview();
}

async function runPreview() {
  if (state.busy) { state.again = true; return; }
  state.busy = true;
  const sequence = ++state.sequence;
  try {
    const answer = await run(true);
    if (sequence === state.sequence) show(answer);
  } catch (e) {
    if (sequence === state.sequence) showError(e);
  } finally {
    state.busy = false;
    if (state.again) { state.again = false; runPreview(); }
  }
}

async function runFull() {
  if (state.busy) { state.fullTimer = setTimeout(runFull, 50); return; }
  state.busy = true;
  const sequence = ++state.sequence;
  try {
    const answer = await run(false);
    if (sequence === state.sequence) { state.full = answer; show(answer); }
  } catch (e) {
    if (sequence === state.sequence) showError(e);
  } finally {
    state.busy = false;
    if (state.again) { state.again = false; runPreview(); }
  }
}

function showError(e) {
  showStatus(e.message, true);
  // Messages about a step start with its number: mark that step.
  const m = /^step (\d+) /.exec(e.message);
  document.querySelectorAll("#steps .step").forEach((li, i) =>
    li.classList.toggle("failed", !!m && i + 1 === Number(m[1])));
  // What the last good chain printed no longer holds.
  $("lines").textContent = "";
  $("histogram").textContent = "";
  const after = $("after");
  after.removeAttribute("data-serial");
  after.dataset.state = "error";
}

function show(answer) {
  document.querySelectorAll("#steps .step.failed").forEach((li) => li.classList.remove("failed"));
  const after = $("after");
  after.dataset.state = "loading";
  after.onload = () => {
    after.dataset.kind = answer.preview ? "preview" : "full";
    after.dataset.state = "ready";
    readPixels(after, "afterPixels");
  };
  after.dataset.serial = answer.result;
  after.src = answer.result;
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
  if (!answer.preview) $("download").href = answer.result + "?download=1";
}

// The pixels of a picture as it is shown, for the value under the pointer.
const canvases = {};
function readPixels(img, key) {
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext("2d", { willReadFrequently: true });
  g.drawImage(img, 0, 0);
  canvases[key] = g;
}

function pixelAt(key, img, fx, fy) {
  const g = canvases[key];
  if (!g || !img.naturalWidth) return "";
  const x = Math.min(img.naturalWidth - 1, Math.floor(fx * img.naturalWidth));
  const y = Math.min(img.naturalHeight - 1, Math.floor(fy * img.naturalHeight));
  const d = g.getImageData(x, y, 1, 1).data;
  const hex = (v) => v.toString(16).padStart(2, "0").toUpperCase();
  return `&c${hex(d[0])}${hex(d[1])}${hex(d[2])} (${d[0]}, ${d[1]}, ${d[2]})`;
}

function trackPointer(img) {
  img.addEventListener("mousemove", (ev) => {
    const r = img.getBoundingClientRect();
    const fx = (ev.clientX - r.left) / r.width, fy = (ev.clientY - r.top) / r.height;
    const input = state.files.find((f) => f.name === state.input);
    const x = Math.floor(fx * input.width), y = Math.floor(fy * input.height);
    $("pixel").textContent = `x ${x}, y ${y}: before ${pixelAt("beforePixels", $("before"), fx, fy)}, ` +
      `after ${pixelAt("afterPixels", $("after"), fx, fy)}`;
  });
}

// The input as `xkvpic run` writes it with no steps: the picture every step starts from.
async function showBefore() {
  const answer = await api(`/api/pages/${state.page}/run`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ input: state.input, steps: [] }) });
  const before = $("before");
  before.onload = () => readPixels(before, "beforePixels");
  before.src = answer.result;
  $("before-label").textContent = `${state.input}, ${answer.width} × ${answer.height}`;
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
  }
  button.textContent = "Copied";
  setTimeout(() => { button.textContent = "Copy"; }, 1200);
}

async function start() {
  try {
    state.catalogue = await api("/api/catalogue");
    $("plugin").textContent = `every method and class that ${state.catalogue.plugin} registers, ` +
      "computed by the plugin exactly as xkvpic run computes it";
    const page = await api("/api/pages", { method: "POST" });
    state.page = page.page;
    state.input = page.input;
    const chart = state.catalogue.chart;
    state.files = [{ name: chart.name, picture: true, width: chart.width, height: chart.height }];
    renderCatalogue();
    renderInput();
    renderSteps();
    await showBefore();
    update(true);
  } catch (e) {
    showStatus(e.message, true);
  }
}

$("input").addEventListener("change", async () => {
  state.input = $("input").value;
  renderSteps();
  try { await showBefore(); } catch (e) { showStatus(e.message, true); }
  update(true);
});
$("open").addEventListener("change", () => { if ($("open").files.length) openFile($("open").files[0], true); });
for (const b of document.querySelectorAll(".copy")) b.addEventListener("click", () => copy(b.dataset.copy, b));
const setMode = (split) => {
  $("pictures").classList.toggle("split", split);
  $("mode-split").classList.toggle("on", split);
  $("mode-side").classList.toggle("on", !split);
  $("split").hidden = !split;
};
$("mode-side").addEventListener("click", () => setMode(false));
$("mode-split").addEventListener("click", () => setMode(true));
$("split").addEventListener("input", () => $("pictures").style.setProperty("--split", $("split").value + "%"));
trackPointer($("before"));
trackPointer($("after"));
let dragging = 0;
document.addEventListener("dragenter", (e) => { e.preventDefault(); ++dragging; $("drop").hidden = false; });
document.addEventListener("dragleave", () => { if (--dragging <= 0) { dragging = 0; $("drop").hidden = true; } });
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => {
  e.preventDefault();
  dragging = 0;
  $("drop").hidden = true;
  if (e.dataTransfer.files.length) openFile(e.dataTransfer.files[0], true);
});
start();
