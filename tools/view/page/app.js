// The page of chanlog view. It holds no samples of its own beyond the tiles in view: every
// picture is drawn from tiles of (min, max) pairs that the server cuts from the recording's
// summary, at the level whose bins are no wider than a pixel column, so that a column's
// envelope covers every sample in it and a single outlier still shows. Once a pixel holds at
// most about two samples, the samples themselves are drawn, as a line and, further in, points.
// The address keeps the view (file, channels, range) so that it can be bookmarked or sent.
"use strict";

(() => {
  const token = new URLSearchParams(location.search).get("token") || "";
  const $ = (id) => document.getElementById(id);

  const AXIS_LEFT = 68; // CSS pixels left of every lane's plot, for its value labels
  const AXIS_RIGHT = 12;
  const TRACE = "#1f5fae";
  const GAP = "#b3261e";
  const GRID = "#e8ebf0";
  const TEXT = "#6b7480";
  const LINE_POINTS_PER_PIXEL = 2; // samples drawn as themselves from here in
  const DOT_SPACING = 6; // CSS pixels between samples from which each is marked
  const CLOSEST_SAMPLES = 32; // CSS pixels between samples at the deepest zoom
  const MAX_TILE_CHANNELS = 64; // what the server serves in one tile
  const TILES_KEPT = 3000; // channel tiles kept in memory
  const REQUESTS_AT_ONCE = 6;
  const MIN_LANE = 56;
  const GAP_MARK = 2; // CSS pixels along a lane's bottom where there is no finite sample
  const CHANGE_CHECK_MS = 3000; // how often the page asks whether the recording changed
  const LISTING_PAGE = 2500; // entries asked for in one request
  const LISTING_FIRST = 500;

  // ---- talking to the server

  class RequestFailure extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  async function api(path, params) {
    const response = await fetch(`${path}?${new URLSearchParams(params)}`, {
      headers: { "X-Chanlog-Token": token },
      cache: "no-store",
    });
    if (!response.ok) {
      let message = `${response.status} ${response.statusText}`;
      try {
        message = (await response.json()).error || message;
      } catch (ignored) {
        // not JSON: the status says it
      }
      throw new RequestFailure(response.status, message);
    }
    return response;
  }

  // ---- text

  // The shortest text that reads back to the same float32, as the chanlog program prints it.
  function floatText(v) {
    if (Number.isNaN(v)) return "NaN";
    if (v === Infinity) return "inf";
    if (v === -Infinity) return "-inf";
    if (v === 0) return Object.is(v, -0) ? "-0" : "0";
    for (let digits = 1; digits <= 9; digits++) {
      const text = v.toPrecision(digits);
      if (Math.fround(Number(text)) === v) return String(Number(text));
    }
    return String(v);
  }

  function secondsText(seconds) {
    return String(Number(seconds.toPrecision(12)));
  }

  function sizeText(bytes) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let u = 0;
    while (bytes >= 1024 && u + 1 < units.length) {
      bytes /= 1024;
      u++;
    }
    return `${u === 0 ? bytes : bytes.toFixed(1)} ${units[u]}`;
  }

  function niceTicks(lo, hi, wanted) {
    const span = hi - lo;
    if (!(span > 0) || !Number.isFinite(span)) return { values: [lo], step: 1 };
    const raw = span / Math.max(1, wanted);
    const magnitude = 10 ** Math.floor(Math.log10(raw));
    const norm = raw / magnitude;
    const step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * magnitude;
    const values = [];
    for (let k = Math.ceil(lo / step); k * step <= hi + step * 1e-9; k++) values.push(k * step);
    return { values, step };
  }

  function tickText(v, step) {
    if (Math.abs(v) < step * 1e-6) return "0";
    const a = Math.abs(v);
    if (a >= 1e6 || a < 1e-4) return v.toExponential(Math.max(0, Math.min(6, Math.ceil(Math.log10(a / step)))));
    return v.toFixed(Math.max(0, Math.min(12, -Math.floor(Math.log10(step) + 1e-9))));
  }

  // ---- messages

  function showMessage(text, { note = false, reopen = false } = {}) {
    $("message-text").textContent = text;
    $("message").classList.toggle("note", note);
    $("message-action").hidden = !reopen;
    $("message").hidden = false;
    if (!note) document.body.dataset.error = text;
  }

  function clearMessage() {
    $("message").hidden = true;
    delete document.body.dataset.error;
  }

  // ---- the list of runs

  let listGeneration = 0;

  async function showList(dir) {
    const generation = ++listGeneration;
    closeRecording();
    document.body.dataset.state = "listing";
    $("list-view").hidden = false;
    $("recording-view").hidden = true;
    $("controls").hidden = true;
    $("where").textContent = dir || "";
    document.title = dir ? `${dir} - chanlog view` : "chanlog view";
    $("runs").querySelector("tbody").replaceChildren();
    listing.entries = [];
    listing.drawn = [-1, -1];
    $("list-note").textContent = "";
    try {
      const page = (offset, limit = LISTING_PAGE) =>
        api("api/list", dir ? { dir, offset, limit } : { offset, limit }).then((r) => r.json());
      // A short first page says how many there are; the rest come in parallel.
      const first = await page(0, LISTING_FIRST);
      if (generation !== listGeneration) return;
      // Without a directory the roots are listed; one directory alone is opened at once.
      if (!dir && first.total === 1 && first.entries.length === 1 && first.entries[0].kind === "directory")
        return showList(first.entries[0].path);
      // The other pages at once, then every row in one go: the table is laid out once.
      const rest = [];
      for (let offset = first.next; offset !== null && offset < first.total; offset += LISTING_PAGE)
        rest.push(page(offset));
      const pages = [first, ...(await Promise.all(rest))];
      if (generation !== listGeneration) return;
      listing.entries = pages.flatMap((p) => p.entries);
      $("runs").dataset.rows = String(listing.entries.length);
      $("list-view").scrollTop = 0;
      showListRows();
      $("list-note").textContent = listing.entries.length === 0 ? "No recordings here." : "";
      clearMessage();
      document.body.dataset.state = "list";
    } catch (failure) {
      if (generation === listGeneration) showMessage(failure.message);
      document.body.dataset.state = "error";
    }
  }

  // Only the rows in sight and a margin are made: laying out a table of thousands of rows takes
  // the browser seconds, a screenful a moment.
  const listing = { entries: [], rowHeight: 0, drawn: [-1, -1] };
  const LIST_MARGIN = 30; // rows made beyond those in sight, either way

  function spacer(height) {
    const tr = document.createElement("tr");
    tr.className = "spacer";
    const td = document.createElement("td");
    td.colSpan = 7;
    td.style.height = `${height}px`;
    tr.append(td);
    return tr;
  }

  function showListRows() {
    const container = $("list-view");
    const body = $("runs").querySelector("tbody");
    const n = listing.entries.length;
    if (!listing.rowHeight && n > 0) {
      body.replaceChildren(listRow(listing.entries[0]));
      listing.rowHeight = body.firstChild.getBoundingClientRect().height || 27;
    }
    const height = listing.rowHeight || 27;
    const first = Math.max(0, Math.floor(container.scrollTop / height) - LIST_MARGIN);
    const last = Math.min(n, first + Math.ceil(container.clientHeight / height) + 2 * LIST_MARGIN);
    if (listing.drawn[0] === first && listing.drawn[1] === last && body.children.length > 0) return;
    listing.drawn = [first, last];
    const rows = [spacer(first * height)];
    for (let i = first; i < last; i++) rows.push(listRow(listing.entries[i]));
    rows.push(spacer((n - last) * height));
    body.replaceChildren(...rows);
  }

  function cell(text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  function listRow(entry) {
    const tr = document.createElement("tr");
    tr.dataset.path = entry.path;
    tr.dataset.kind = entry.kind;
    if (entry.kind === "directory") {
      tr.append(cell(`${entry.name}/`), cell(""), cell(""), cell(""), cell(""), cell(""), cell(""));
      tr.addEventListener("click", () => {
        location.hash = new URLSearchParams({ dir: entry.path }).toString();
      });
    } else if (entry.kind === "recording") {
      const more = entry.channels - entry.channel_names.length;
      tr.append(
        cell(entry.name),
        cell(String(entry.points), "number"),
        cell(String(entry.channels), "number"),
        cell(entry.rate === null ? "-" : floatText(Math.fround(entry.rate)), "number"),
        cell(entry.duration === null ? "-" : secondsText(entry.duration), "number"),
        cell(sizeText(entry.size), "number"),
        cell(entry.channel_names.join(" ") + (more > 0 ? ` and ${more} more` : ""), "names"));
      tr.addEventListener("click", () => {
        location.hash = new URLSearchParams({ file: entry.path }).toString();
      });
    } else {
      tr.className = "broken";
      tr.append(cell(entry.name), cell(entry.error || ""));
      tr.lastChild.colSpan = 6;
    }
    return tr;
  }

  // ---- the recording

  const view = {
    rec: null, // what api/open said
    file: null,
    order: [], // the channels shown, top to bottom
    t0: 0, // the view, in points: sample i stands at i
    t1: 1,
    generation: 0, // of the opening; answers to an older one are dropped
    drawn: 0,
    painted: false,
  };
  const tiles = new Map(); // "generation/level/index/channel" -> Float32Array of pairs
  const asked = new Set(); // the same keys, for tiles asked for
  let queue = []; // requests wanted for the view now, most wanted last
  let inFlight = 0;
  let pointer = null; // the last place of the mouse over the plot, in CSS pixels
  let drag = null;

  function rate() {
    return view.rec && view.rec.rate > 0 ? view.rec.rate : 1;
  }

  function plotWidth() {
    return Math.max(1, $("lanes").clientWidth - AXIS_LEFT - AXIS_RIGHT);
  }

  function closeRecording() {
    clearInterval(changeTimer);
    view.rec = null;
    view.drawn = 0;
    delete document.body.dataset.drawn;
    view.file = null;
    view.generation++;
    tiles.clear();
    asked.clear();
    queue = [];
    $("lanes").replaceChildren();
    $("readout").classList.add("idle");
  }

  async function openRecording(file, wanted) {
    closeRecording();
    listGeneration++;
    const generation = view.generation;
    view.file = file;
    document.body.dataset.state = "opening";
    $("list-view").hidden = true;
    $("recording-view").hidden = false;
    $("controls").hidden = false;
    $("where").textContent = file;
    document.title = `${file} - chanlog view`;
    try {
      for (;;) {
        const response = await api("api/open", { file });
        const document_ = await response.json();
        if (generation !== view.generation) return;
        if (response.status === 202) {
          showMessage(`Summarising ${file}: ${Math.floor(document_.progress * 100)} %`, { note: true });
          await new Promise((done) => setTimeout(done, 200));
          if (generation !== view.generation) return;
          continue;
        }
        clearMessage();
        startViewing(document_, wanted);
        return;
      }
    } catch (failure) {
      if (generation !== view.generation) return;
      showMessage(failure.message, { reopen: failure.status === 409 });
      document.body.dataset.state = "error";
    }
  }

  // Tiles already here would hide a recording replaced or cut under the page: it asks.
  let changeTimer = 0;

  async function checkUnchanged() {
    if (!view.rec || document.hidden) return;
    const generation = view.generation;
    let changed = false;
    try {
      const response = await api("api/open", { file: view.file });
      const now = await response.json();
      changed = response.status !== 200 || now.version !== view.rec.version;
    } catch (failure) {
      changed = true;
    }
    if (changed && generation === view.generation && view.rec) {
      clearInterval(changeTimer);
      showMessage(`${view.file} changed while it was viewed: open it again`, { reopen: true });
    }
  }

  function startViewing(rec, wanted) {
    view.rec = rec;
    clearInterval(changeTimer);
    changeTimer = setInterval(checkUnchanged, CHANGE_CHECK_MS);
    const n = rec.channels.length;
    view.order = (wanted.channels || rec.channels.map((c) => c.index)).filter(
      (c, i, all) => Number.isInteger(c) && c >= 0 && c < n && all.indexOf(c) === i);
    buildPicker();
    buildLanes();
    const r = rate();
    if (wanted.from !== undefined && wanted.to !== undefined && wanted.to > wanted.from)
      setView(wanted.from * r, wanted.to * r, { keepHash: true });
    else setView(0, rec.points, { keepHash: true });
    document.body.dataset.state = "ready";
  }

  function setView(a, b, { keepHash = false } = {}) {
    const n = view.rec.points;
    const least = Math.max(2, plotWidth() / CLOSEST_SAMPLES);
    let span = Math.min(Math.max(b - a, least), Math.max(n, least));
    let start = a + (b - a - span) / 2;
    if (span >= n) start = (n - span) / 2;
    else start = Math.min(Math.max(start, 0), n - span);
    view.t0 = start;
    view.t1 = start + span;
    $("time-box").value = `${secondsText(view.t0 / rate())}:${secondsText(view.t1 / rate())}`;
    if (!keepHash) writeAddress();
    scheduleDraw();
  }

  function zoomAround(factor, at) {
    setView(at - (at - view.t0) * factor, at + (view.t1 - at) * factor);
  }

  function pan(fraction) {
    const span = view.t1 - view.t0;
    setView(view.t0 + span * fraction, view.t1 + span * fraction);
  }

  // ---- the address

  let addressTimer = 0;

  function writeAddress() {
    clearTimeout(addressTimer);
    addressTimer = setTimeout(() => {
      if (!view.rec) return;
      const params = new URLSearchParams({
        file: view.file,
        channels: view.order.join(","),
        from: String(view.t0 / rate()),
        to: String(view.t1 / rate()),
      });
      const hash = `#${params}`;
      if (location.hash !== hash) history.replaceState(null, "", hash);
    }, 150);
  }

  function readAddress() {
    const params = new URLSearchParams(location.hash.slice(1));
    const number = (name) => {
      const text = params.get(name);
      const value = text === null || text === "" ? NaN : Number(text);
      return Number.isFinite(value) ? value : undefined;
    };
    const channels = params.get("channels");
    return {
      file: params.get("file"),
      dir: params.get("dir"),
      channels: channels === null ? undefined : channels === "" ? [] : channels.split(",").map(Number),
      from: number("from"),
      to: number("to"),
    };
  }

  function route() {
    const wanted = readAddress();
    if (wanted.file) {
      if (view.rec && view.file === wanted.file) {
        // The same recording: only the view changed (history, an edited address), and what the
        // address leaves out is shown whole.
        const n = view.rec.channels.length;
        view.order = (wanted.channels || view.rec.channels.map((c) => c.index)).filter(
          (c, i, all) => Number.isInteger(c) && c >= 0 && c < n && all.indexOf(c) === i);
        buildPicker();
        buildLanes();
        if (wanted.from !== undefined && wanted.to !== undefined && wanted.to > wanted.from)
          setView(wanted.from * rate(), wanted.to * rate(), { keepHash: true });
        else setView(0, view.rec.points, { keepHash: true });
        return;
      }
      openRecording(wanted.file, wanted);
    } else {
      showList(wanted.dir);
    }
  }

  // ---- the channel picker

  function buildPicker() {
    const list = $("channel-list");
    list.replaceChildren();
    const filter = $("channel-filter").value.trim().toLowerCase();
    const shown = new Set(view.order);
    // Channels shown, in their order, then the hidden ones in the file's order.
    const all = view.order.concat(view.rec.channels.map((c) => c.index).filter((c) => !shown.has(c)));
    for (const index of all) {
      const channel = view.rec.channels[index];
      if (filter && !channel.name.toLowerCase().includes(filter)) continue;
      const li = document.createElement("li");
      li.dataset.channel = channel.name;
      li.dataset.index = String(index);
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = shown.has(index);
      box.id = `channel-${index}`;
      box.addEventListener("change", () => {
        if (box.checked) view.order.push(index);
        else view.order = view.order.filter((c) => c !== index);
        changedChannels();
      });
      const label = document.createElement("label");
      label.htmlFor = box.id;
      label.textContent = `${channel.name} [${channel.unit}]`;
      li.append(box, label);
      if (shown.has(index)) {
        for (const [text, step, title] of [["\u25b2", -1, "Up"], ["\u25bc", 1, "Down"]]) {
          const button = document.createElement("button");
          button.type = "button";
          button.textContent = text;
          button.title = title;
          button.addEventListener("click", () => {
            const at = view.order.indexOf(index);
            const to = at + step;
            if (to < 0 || to >= view.order.length) return;
            [view.order[at], view.order[to]] = [view.order[to], view.order[at]];
            changedChannels();
          });
          li.append(button);
        }
      }
      list.append(li);
    }
  }

  function changedChannels() {
    buildPicker();
    buildLanes();
    writeAddress();
    scheduleDraw();
  }

  function matchingChannels() {
    const filter = $("channel-filter").value.trim().toLowerCase();
    return view.rec.channels.filter((c) => c.name.toLowerCase().includes(filter)).map((c) => c.index);
  }

  // ---- lanes

  function buildLanes() {
    const lanes = $("lanes");
    const existing = new Map([...lanes.children].map((lane) => [Number(lane.dataset.index), lane]));
    const wanted = [];
    for (const index of view.order) {
      let lane = existing.get(index);
      if (!lane) {
        const channel = view.rec.channels[index];
        lane = document.createElement("div");
        lane.className = "lane";
        lane.dataset.index = String(index);
        lane.dataset.channel = channel.name;
        const label = document.createElement("div");
        label.className = "label";
        label.textContent = `${channel.name} [${channel.unit}]`;
        lane.append(document.createElement("canvas"), label);
      }
      wanted.push(lane);
    }
    lanes.replaceChildren(...wanted);
    sizeLanes();
    buildReadout();
  }

  function sizeLanes() {
    const lanes = $("lanes");
    const n = Math.max(1, view.order.length);
    const height = Math.max(MIN_LANE, Math.floor(lanes.clientHeight / n));
    for (const lane of lanes.children) lane.style.height = `${height}px`;
  }

  function fitCanvas(canvas, cssWidth, cssHeight) {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(cssWidth * dpr));
    const h = Math.max(1, Math.round(cssHeight * dpr));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    return { ctx: canvas.getContext("2d"), dpr, w, h };
  }

  // ---- tiles

  function tileKey(level, index, channel) {
    return `${view.generation}/${level}/${index}/${channel}`;
  }

  function tileOf(level, index, channel) {
    const key = tileKey(level, index, channel);
    const found = tiles.get(key);
    if (found) {
      tiles.delete(key); // most recently used last
      tiles.set(key, found);
    }
    return found;
  }

  // Asks for the tiles of `level` numbered `first` to `last` of `channels` that are not there.
  function want(level, first, last, channels) {
    for (let index = first; index <= last; index++) {
      const missing = channels.filter((c) => !tiles.has(tileKey(level, index, c)) && !asked.has(tileKey(level, index, c)));
      for (let k = 0; k < missing.length; k += MAX_TILE_CHANNELS)
        queue.push({ level, index, channels: missing.slice(k, k + MAX_TILE_CHANNELS) });
    }
  }

  function pump() {
    while (inFlight < REQUESTS_AT_ONCE && queue.length > 0) {
      const request = queue.shift();
      const keys = request.channels.map((c) => tileKey(request.level, request.index, c));
      if (keys.every((k) => tiles.has(k) || asked.has(k))) continue;
      keys.forEach((k) => asked.add(k));
      inFlight++;
      fetchTile(request, keys).finally(() => {
        inFlight--;
        keys.forEach((k) => asked.delete(k));
        pump();
      });
    }
  }

  async function fetchTile(request, keys) {
    const generation = view.generation;
    try {
      const response = await api("api/tile", {
        file: view.file,
        level: request.level,
        index: request.index,
        channels: request.channels.join(","),
      });
      const bytes = await response.arrayBuffer();
      if (generation !== view.generation) return;
      const all = littleEndianFloats(bytes);
      const per = all.length / request.channels.length;
      keys.forEach((key, k) => tiles.set(key, all.subarray(k * per, (k + 1) * per)));
      while (tiles.size > TILES_KEPT) tiles.delete(tiles.keys().next().value);
      scheduleDraw();
    } catch (failure) {
      if (generation !== view.generation) return;
      showMessage(failure.message, { reopen: failure.status === 409 });
      document.body.dataset.state = "error";
      queue = [];
    }
  }

  const hostIsLittle = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  function littleEndianFloats(bytes) {
    if (hostIsLittle) return new Float32Array(bytes);
    const data = new DataView(bytes);
    const out = new Float32Array(bytes.byteLength / 4);
    for (let i = 0; i < out.length; i++) out[i] = data.getFloat32(4 * i, true);
    return out;
  }

  // ---- drawing

  let drawPending = false;

  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(draw);
  }

  // Which level a view of `pointsPerColumn` is drawn from: the coarsest whose bins are no wider.
  function levelFor(pointsPerColumn) {
    let level = 0;
    while (level + 1 < view.rec.levels.length && view.rec.levels[level + 1].bin_points <= pointsPerColumn) level++;
    return level;
  }

  // Per column: the smallest and largest finite value of the bins it touches (NaN when none),
  // and whether the column lies in the recording at all.
  function columns(level, channel, width, t0, pointsPerColumn) {
    const info = view.rec.levels[level];
    const binPoints = info.bin_points;
    const n = view.rec.points;
    const lo = new Float32Array(width).fill(NaN);
    const hi = new Float32Array(width).fill(NaN);
    const inside = new Uint8Array(width);
    let complete = true;
    let tileIndex = -1;
    let tile = null;
    for (let x = 0; x < width; x++) {
      const p0 = t0 + x * pointsPerColumn;
      const p1 = p0 + pointsPerColumn;
      if (p1 <= 0 || p0 >= n) continue;
      inside[x] = 1;
      const first = Math.max(0, Math.floor(Math.max(p0, 0) / binPoints));
      const last = Math.min(info.bins - 1, Math.ceil(Math.min(p1, n) / binPoints) - 1);
      let min = Infinity;
      let max = -Infinity;
      for (let b = first; b <= last; b++) {
        const t = Math.floor(b / view.rec.tile_bins);
        if (t !== tileIndex) {
          tileIndex = t;
          tile = tileOf(level, t, channel);
        }
        if (!tile) {
          complete = false;
          continue;
        }
        const at = 2 * (b - t * view.rec.tile_bins);
        const a = tile[at];
        const c = tile[at + 1];
        // Non-finite samples are gaps at every level, as in the summary.
        if (Number.isFinite(a) && a < min) min = a;
        if (Number.isFinite(c) && c > max) max = c;
      }
      if (min <= max) {
        lo[x] = min;
        hi[x] = max;
      }
    }
    return { lo, hi, inside, complete };
  }

  // The samples first to last of a channel (NaN where not there yet), from level 0.
  function samples(channel, first, last) {
    const values = new Float32Array(Math.max(0, last - first + 1)).fill(NaN);
    let complete = true;
    for (let t = Math.floor(first / view.rec.tile_bins); t * view.rec.tile_bins <= last; t++) {
      const tile = tileOf(0, t, channel);
      if (!tile) {
        complete = false;
        continue;
      }
      const from = Math.max(first, t * view.rec.tile_bins);
      const to = Math.min(last, (t + 1) * view.rec.tile_bins - 1);
      for (let i = from; i <= to; i++) values[i - first] = tile[2 * (i - t * view.rec.tile_bins)];
    }
    return { values, complete };
  }

  function valueRange(lo, hi, channel) {
    let min = Infinity;
    let max = -Infinity;
    for (let i = 0; i < lo.length; i++) {
      if (lo[i] < min) min = lo[i];
      if (hi[i] > max) max = hi[i];
    }
    if (!(min <= max)) {
      const c = view.rec.channels[channel];
      if (c.min !== null && c.max !== null) {
        min = c.min;
        max = c.max;
      } else {
        min = -1;
        max = 1;
      }
    }
    if (min === max) {
      const half = min === 0 ? 1 : Math.abs(min) / 2;
      return [min - half, max + half];
    }
    const pad = (max - min) * 0.06;
    return [min - pad, max + pad];
  }

  function draw() {
    drawPending = false;
    if (!view.rec) return;
    const lanes = $("lanes");
    const width = plotWidth();
    const dpr = window.devicePixelRatio || 1;
    const span = view.t1 - view.t0;
    const perCss = span / width;
    const lineMode = perCss <= LINE_POINTS_PER_PIXEL;
    const level = lineMode ? 0 : levelFor(perCss / dpr);
    const binPoints = view.rec.levels[level].bin_points;
    const n = view.rec.points;
    queue = [];
    let complete = true;

    // Only lanes on screen are drawn, and their tiles asked for.
    const top = lanes.scrollTop;
    const bottom = top + lanes.clientHeight;
    const visible = [...lanes.children].filter(
      (lane) => lane.offsetTop < bottom && lane.offsetTop + lane.offsetHeight > top);
    const channels = visible.map((lane) => Number(lane.dataset.index));
    if (n > 0 && channels.length > 0) {
      let firstBin;
      let lastBin;
      if (lineMode) {
        firstBin = Math.max(0, Math.floor(view.t0) - 1);
        lastBin = Math.min(n - 1, Math.ceil(view.t1) + 1);
      } else {
        firstBin = Math.max(0, Math.floor(Math.max(view.t0, 0) / binPoints));
        lastBin = Math.min(view.rec.levels[level].bins - 1, Math.ceil(Math.min(view.t1, n) / binPoints));
      }
      want(level, Math.floor(firstBin / view.rec.tile_bins), Math.floor(lastBin / view.rec.tile_bins), channels);
    }
    pump();

    for (const lane of visible) {
      const channel = Number(lane.dataset.index);
      const { ctx, w, h } = fitCanvas(lane.querySelector("canvas"), lane.clientWidth, lane.clientHeight);
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, w, h);
      const left = Math.round(AXIS_LEFT * dpr);
      const plotW = Math.max(1, w - left - Math.round(AXIS_RIGHT * dpr));
      const plotTop = Math.round(18 * dpr);
      const plotBottom = h - Math.round(6 * dpr);
      let drawn;
      if (lineMode) drawn = drawSamples(ctx, channel, left, plotW, plotTop, plotBottom, dpr);
      else drawn = drawEnvelope(ctx, level, channel, left, plotW, plotTop, plotBottom, dpr);
      complete = complete && drawn;
    }
    drawTimeAxis(width);
    if (pointer) showCursor(pointer.x);
    if (complete && queue.length === 0 && inFlight === 0) {
      view.drawn++;
      document.body.dataset.drawn = String(view.drawn);
      if (!view.painted) {
        view.painted = true;
        performance.mark("chanlog-first-paint");
      }
    }
  }

  function valueAxis(ctx, range, left, plotW, plotTop, plotBottom, dpr) {
    const [lo, hi] = range;
    const y = (v) => plotBottom - ((v - lo) / (hi - lo)) * (plotBottom - plotTop);
    const ticks = niceTicks(lo, hi, Math.max(2, Math.floor((plotBottom - plotTop) / (28 * dpr))));
    ctx.font = `${11 * dpr}px system-ui, "DejaVu Sans", sans-serif`;
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (const v of ticks.values) {
      const yy = Math.round(y(v)) + 0.5;
      ctx.fillStyle = GRID;
      ctx.fillRect(left, yy, plotW, Math.max(1, Math.round(dpr)));
      ctx.fillStyle = TEXT;
      ctx.fillText(tickText(v, ticks.step), left - 6 * dpr, yy);
    }
    return y;
  }

  function drawEnvelope(ctx, level, channel, left, plotW, plotTop, plotBottom, dpr) {
    const perColumn = (view.t1 - view.t0) / plotW;
    const { lo, hi, inside, complete } = columns(level, channel, plotW, view.t0, perColumn);
    const y = valueAxis(ctx, valueRange(lo, hi, channel), left, plotW, plotTop, plotBottom, dpr);
    ctx.fillStyle = TRACE;
    for (let x = 0; x < plotW; x++) {
      if (Number.isNaN(lo[x])) continue;
      // Joined to the column before, so that a steep edge is not broken into dots.
      let a = lo[x];
      let b = hi[x];
      if (x > 0 && !Number.isNaN(lo[x - 1])) {
        a = Math.min(a, hi[x - 1]);
        b = Math.max(b, lo[x - 1]);
      }
      const top = Math.floor(y(b));
      const bottom = Math.ceil(y(a));
      ctx.fillRect(left + x, top, 1, Math.max(1, bottom - top));
    }
    if (complete) {
      ctx.fillStyle = GAP;
      const mark = Math.round(GAP_MARK * dpr);
      for (let x = 0; x < plotW; x++)
        if (inside[x] && Number.isNaN(lo[x])) ctx.fillRect(left + x, plotBottom + 1, 1, mark);
    }
    return complete;
  }

  function drawSamples(ctx, channel, left, plotW, plotTop, plotBottom, dpr) {
    const n = view.rec.points;
    const first = Math.max(0, Math.floor(view.t0) - 1);
    const last = Math.min(n - 1, Math.ceil(view.t1) + 1);
    const { values, complete } = samples(channel, first, last);
    const perColumn = (view.t1 - view.t0) / plotW;
    const x = (i) => left + (i - view.t0) / perColumn;
    // The value axis spans the samples in view.
    let min = Infinity;
    let max = -Infinity;
    for (let i = first; i <= last; i++) {
      const v = values[i - first];
      if (i + 1 < view.t0 || i - 1 > view.t1 || !Number.isFinite(v)) continue;
      if (v < min) min = v;
      if (v > max) max = v;
    }
    const range = min <= max ? [min, max] : [NaN, NaN];
    const y = valueAxis(ctx, valueRange(Float32Array.of(range[0]), Float32Array.of(range[1]), channel),
      left, plotW, plotTop, plotBottom, dpr);
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, 0, plotW, plotBottom + Math.round(GAP_MARK * dpr) + 1);
    ctx.clip();
    ctx.strokeStyle = TRACE;
    ctx.lineWidth = 1.25 * dpr;
    ctx.beginPath();
    let open = false;
    for (let i = first; i <= last; i++) {
      const v = values[i - first];
      if (!Number.isFinite(v)) {
        open = false;
        continue;
      }
      if (open) ctx.lineTo(x(i), y(v));
      else ctx.moveTo(x(i), y(v));
      open = true;
    }
    ctx.stroke();
    const spacing = 1 / perColumn / dpr;
    ctx.fillStyle = TRACE;
    if (spacing >= DOT_SPACING) {
      for (let i = first; i <= last; i++) {
        const v = values[i - first];
        if (!Number.isFinite(v)) continue;
        ctx.beginPath();
        ctx.arc(x(i), y(v), 2.2 * dpr, 0, 2 * Math.PI);
        ctx.fill();
      }
    }
    if (complete) {
      ctx.fillStyle = GAP;
      const half = Math.max(0.5, 0.5 / perColumn);
      for (let i = first; i <= last; i++)
        if (!Number.isFinite(values[i - first]))
          ctx.fillRect(Math.floor(x(i) - half), plotBottom + 1, Math.max(1, Math.ceil(2 * half)), Math.round(GAP_MARK * dpr));
    }
    ctx.restore();
    return complete;
  }

  function drawTimeAxis(width) {
    const canvas = $("time-axis");
    const { ctx, dpr, w, h } = fitCanvas(canvas, canvas.clientWidth, canvas.clientHeight);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const r = rate();
    const s0 = view.t0 / r;
    const s1 = view.t1 / r;
    const ticks = niceTicks(s0, s1, Math.max(2, Math.floor(width / 110)));
    ctx.font = `${11 * dpr}px system-ui, "DejaVu Sans", sans-serif`;
    ctx.fillStyle = TEXT;
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    const left = AXIS_LEFT * dpr;
    const plotW = width * dpr;
    ctx.fillRect(left, 0, plotW, Math.max(1, Math.round(dpr)));
    for (const s of ticks.values) {
      const xx = Math.round(left + ((s - s0) / (s1 - s0)) * plotW);
      ctx.fillRect(xx, 0, Math.max(1, Math.round(dpr)), 5 * dpr);
      // A label at the end of the axis is kept within the picture.
      const text = tickText(s, ticks.step);
      const half = ctx.measureText(text).width / 2;
      ctx.fillText(text, Math.min(xx, w - half - dpr), 7 * dpr);
    }
    ctx.textAlign = "right";
    ctx.fillText("s", left - 6 * dpr, 7 * dpr);
  }

  // ---- the cursor and its read-out

  function buildReadout() {
    const body = $("readout-values").querySelector("tbody");
    body.replaceChildren();
    for (const index of view.order) {
      const channel = view.rec.channels[index];
      const tr = document.createElement("tr");
      tr.dataset.index = String(index);
      tr.dataset.channel = channel.name;
      tr.append(cell(`${channel.name} [${channel.unit}]`), cell("", "value"));
      body.append(tr);
    }
  }

  function showCursor(xCss) {
    const width = plotWidth();
    if (!view.rec || xCss < 0 || xCss > width) {
      $("cursor").hidden = true;
      $("readout").classList.add("idle");
      return;
    }
    const lanes = $("lanes");
    const cursor = $("cursor");
    cursor.style.left = `${AXIS_LEFT + xCss}px`;
    cursor.style.height = `${lanes.clientHeight}px`;
    cursor.hidden = false;
    const perCss = (view.t1 - view.t0) / width;
    const at = view.t0 + xCss * perCss;
    const n = view.rec.points;
    const r = rate();
    const time = $("readout-time");
    const rows = $("readout-values").querySelectorAll("tr");
    if (perCss <= LINE_POINTS_PER_PIXEL && n > 0) {
      const i = Math.min(n - 1, Math.max(0, Math.round(at)));
      time.textContent = `${secondsText(i / r)} s, point ${i}`;
      time.dataset.point = String(i);
      for (const row of rows) {
        const { values } = samples(Number(row.dataset.index), i, i);
        row.lastChild.textContent = Number.isNaN(values[0]) && !tileOf(0, Math.floor(i / view.rec.tile_bins), Number(row.dataset.index)) ? "\u2026" : floatText(values[0]);
      }
    } else {
      time.textContent = `${secondsText(at / r)} s`;
      delete time.dataset.point;
      const dpr = window.devicePixelRatio || 1;
      const level = levelFor(perCss / dpr);
      for (const row of rows) {
        const { lo, hi } = columns(level, Number(row.dataset.index), 1, at, perCss);
        row.lastChild.textContent = Number.isNaN(lo[0]) ? "-"
          : lo[0] === hi[0] ? floatText(lo[0]) : `${floatText(lo[0])} \u2026 ${floatText(hi[0])}`;
      }
    }
    $("readout").classList.remove("idle");
  }

  function plotX(event) {
    return event.clientX - $("lanes").getBoundingClientRect().left - AXIS_LEFT;
  }

  function pointAt(xCss) {
    return view.t0 + (xCss / plotWidth()) * (view.t1 - view.t0);
  }

  function startDrag(event, select) {
    if (!view.rec || event.button !== 0) return;
    drag = { select, x: plotX(event), t0: view.t0, t1: view.t1 };
    $("lanes").classList.toggle("dragging", !select);
    event.preventDefault();
  }

  function moveDrag(event) {
    const x = plotX(event);
    pointer = { x };
    if (drag && drag.select) {
      const a = Math.max(0, Math.min(drag.x, x));
      const b = Math.min(plotWidth(), Math.max(drag.x, x));
      const selection = $("selection");
      selection.style.left = `${AXIS_LEFT + a}px`;
      selection.style.width = `${b - a}px`;
      selection.style.height = `${$("lanes").clientHeight}px`;
      selection.hidden = false;
    } else if (drag) {
      const shift = ((x - drag.x) / plotWidth()) * (drag.t1 - drag.t0);
      setView(drag.t0 - shift, drag.t1 - shift);
    }
    showCursor(x);
  }

  function endDrag(event) {
    if (!drag) return;
    const x = plotX(event);
    if (drag.select && Math.abs(x - drag.x) >= 3) {
      const a = pointAt(Math.min(drag.x, x));
      const b = pointAt(Math.max(drag.x, x));
      setView(a, b);
    }
    drag = null;
    $("selection").hidden = true;
    $("lanes").classList.remove("dragging");
  }

  // ---- the time box

  function jump(text) {
    const r = rate();
    const parts = text.split(":").map((s) => s.trim());
    const number = (s) => (s === "" ? NaN : Number(s));
    if (parts.length === 1) {
      const centre = number(parts[0]);
      if (!Number.isFinite(centre)) return showMessage(`Not a time: ${text}`);
      const half = (view.t1 - view.t0) / 2;
      setView(centre * r - half, centre * r + half);
    } else if (parts.length === 2) {
      const a = parts[0] === "" ? 0 : number(parts[0]) * r;
      const b = parts[1] === "" ? view.rec.points : number(parts[1]) * r;
      if (!Number.isFinite(a) || !Number.isFinite(b) || !(b > a))
        return showMessage(`Not a stretch of time: ${text} (from:to, in seconds)`);
      setView(a, b);
    } else {
      return showMessage(`Not a time: ${text}`);
    }
    clearMessage();
  }

  // ---- wiring

  function wire() {
    const lanes = $("lanes");
    lanes.addEventListener("wheel", (event) => {
      if (!view.rec || event.ctrlKey) return;
      event.preventDefault();
      const delta = event.deltaMode === 1 ? event.deltaY * 16 : event.deltaY;
      zoomAround(Math.exp(delta * 0.002), pointAt(plotX(event)));
    }, { passive: false });
    lanes.addEventListener("mousedown", (event) => startDrag(event, event.shiftKey));
    $("time-axis").addEventListener("mousedown", (event) => startDrag(event, true));
    window.addEventListener("mousemove", (event) => {
      if (!view.rec) return;
      if (drag || event.target.closest("#plot")) moveDrag(event);
    });
    window.addEventListener("mouseup", endDrag);
    lanes.addEventListener("mouseleave", () => {
      if (drag) return;
      pointer = null;
      showCursor(-1);
    });
    lanes.addEventListener("scroll", scheduleDraw);
    $("zoom-in").addEventListener("click", () => zoomAround(0.5, (view.t0 + view.t1) / 2));
    $("zoom-out").addEventListener("click", () => zoomAround(2, (view.t0 + view.t1) / 2));
    $("zoom-all").addEventListener("click", () => setView(0, view.rec.points));
    $("pan-left").addEventListener("click", () => pan(-0.25));
    $("pan-right").addEventListener("click", () => pan(0.25));
    $("jump").addEventListener("submit", (event) => {
      event.preventDefault();
      if (view.rec) jump($("time-box").value);
    });
    $("picker-toggle").addEventListener("click", () => {
      const picker = $("picker");
      picker.hidden = !picker.hidden;
      $("picker-toggle").setAttribute("aria-expanded", String(!picker.hidden));
      requestAnimationFrame(() => {
        sizeLanes();
        scheduleDraw();
      });
    });
    $("channel-filter").addEventListener("input", () => view.rec && buildPicker());
    $("show-matching").addEventListener("click", () => {
      const shown = new Set(view.order);
      for (const c of matchingChannels()) if (!shown.has(c)) view.order.push(c);
      changedChannels();
    });
    $("hide-matching").addEventListener("click", () => {
      const hidden = new Set(matchingChannels());
      view.order = view.order.filter((c) => !hidden.has(c));
      changedChannels();
    });
    $("message-action").addEventListener("click", () => {
      const wanted = readAddress();
      view.rec = null;
      if (wanted.file) openRecording(wanted.file, wanted);
    });
    document.addEventListener("keydown", (event) => {
      if (!view.rec || event.target.closest("input") || event.ctrlKey || event.metaKey || event.altKey) return;
      const span = event.shiftKey ? 1 : 0.25;
      const actions = {
        ArrowLeft: () => pan(-span),
        ArrowRight: () => pan(span),
        "+": () => zoomAround(0.5, (view.t0 + view.t1) / 2),
        "=": () => zoomAround(0.5, (view.t0 + view.t1) / 2),
        "-": () => zoomAround(2, (view.t0 + view.t1) / 2),
        Home: () => setView(0, view.rec.points),
      };
      const action = actions[event.key];
      if (action) {
        event.preventDefault();
        action();
      }
    });
    window.addEventListener("resize", () => {
      if (!view.rec) return;
      sizeLanes();
      scheduleDraw();
    });
    window.addEventListener("hashchange", route);
    let listPending = false;
    $("list-view").addEventListener("scroll", () => {
      if (listPending) return;
      listPending = true;
      requestAnimationFrame(() => {
        listPending = false;
        showListRows();
      });
    });
  }

  wire();
  route();
})();
