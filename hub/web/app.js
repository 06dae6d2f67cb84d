// SPDX-License-Identifier: MIT
// The operator's page: one region a controller, its state and its light
// kept live by the hub's live WebSocket for every viewer alike, On and Off
// as the hub's actions, a command field, and the record of who did what.
// Everything the device or another asker says is put in as text, never as
// markup.
"use strict";

(() => {
  const kKeptPerCard = 6;
  const kKeptOnPage = 20;
  const kRetryMs = 1000;  // never ask the hub again sooner than this
  let token = null;  // kept in this page only: never in a URL, a cookie or storage
  let refusal = null;  // the answer the hub's configuration names a refusal
  let live = false;  // whether the states shown are the hub's, now
  const cards = new Map();
  const linkState = document.getElementById("link-state");
  const summary = document.getElementById("summary");
  const tokenForm = document.getElementById("token-form");
  const byName = new Intl.Collator(undefined, {numeric: true, sensitivity: "base"});

  function headers(more) {
    const all = Object.assign({}, more);
    if (token !== null) {
      all.Authorization = "Bearer " + token;
    }
    return all;
  }

  function tellLink(text, lost) {
    linkState.textContent = text;
    linkState.classList.toggle("lost", lost);
  }

  function askForToken(problem) {
    tokenForm.hidden = false;
    document.getElementById("token-problem").textContent = problem;
    document.getElementById("token").focus();
  }

  // A device's bytes as vorn-cmd shows them: control bytes as \xNN, and
  // the marks that turn text around shown as what they are, so that no
  // answer can make itself read as another. A message of the hub's keeps
  // its lines.
  function shown(text, keepLines) {
    let out = "";
    for (const c of String(text)) {
      const code = c.codePointAt(0);
      if (keepLines && code === 0x0a) {
        out += c;
      } else if (code < 0x20 || code === 0x7f) {
        out += "\\x" + code.toString(16).padStart(2, "0");
      } else if (code === 0x5c) {
        out += "\\\\";
      } else if ((code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) ||
                 code === 0x200e || code === 0x200f || code === 0x061c) {
        out += "\\u" + code.toString(16).padStart(4, "0");
      } else {
        out += c;
      }
    }
    return out;
  }

  function clock(iso) {
    const at = new Date(iso);
    return isNaN(at) ? "" : at.toLocaleTimeString([], {hour12: false});
  }

  // One entry of the record as a line: "22:36:48 anna: IY A 200 → IY A 200 OK".
  function entryText(entry, withController) {
    const steps = entry.commands.map((command, i) => {
      if (i < entry.answers.length) {
        const answer = entry.answers[i];
        const refused = refusal !== null && answer === refusal;
        return shown(command) + " → " + (refused ? "refused: " : "") + shown(answer);
      }
      if (i === entry.answers.length && entry.code !== 0) {
        return shown(command) + " → error " + entry.code + ": " + shown(entry.message || "", true);
      }
      return shown(command) + " → not sent";
    });
    const what = entry.action ? entry.action + " (" + steps.join("; ") + ")" : steps.join("; ");
    return clock(entry.at) + " " + shown(entry.by) + ": " +
           (withController ? shown(entry.controller) + ": " : "") + what;
  }

  function entryFailed(entry) {
    return entry.code !== 0 ||
           (refusal !== null && entry.answers.some((answer) => answer === refusal));
  }

  function prepend(list, text, failed, most) {
    const item = document.createElement("li");
    item.textContent = text;
    if (failed) {
      item.className = "error";
    }
    list.prepend(item);
    while (list.children.length > most) {
      list.lastElementChild.remove();
    }
  }

  function record(entry) {
    prepend(document.getElementById("record"), entryText(entry, true), entryFailed(entry),
            kKeptOnPage);
    const card = cards.get(entry.controller);
    if (card !== undefined) {
      prepend(card.querySelector(".answers"), entryText(entry, false), entryFailed(entry),
              kKeptPerCard);
    }
  }

  // What this page's own ask became, beside the card: the record tells
  // everyone, this tells the one who pressed.
  function outcome(card, text, failed) {
    const line = card.querySelector(".outcome");
    line.textContent = text;
    line.classList.toggle("error", failed);
  }

  // A response's JSON; null for a body that is none.
  async function bodyOf(response) {
    try {
      return await response.json();
    } catch (problem) {
      return null;
    }
  }

  async function post(name, path, body) {
    const card = cards.get(name);
    let response;
    try {
      response = await fetch("/api/v1/controllers/" + encodeURIComponent(name) + path, {
        method: "POST",
        headers: headers({"Content-Type": "application/json"}),
        body: JSON.stringify(body),
      });
    } catch (problem) {
      outcome(card, "The hub cannot be reached: nothing was sent.", true);
      return;
    }
    const told = await bodyOf(response);
    if (response.ok && told !== null) {
      const answers = Array.isArray(told.answers) ? told.answers : [told.answer];
      const refused = refusal !== null && answers.some((answer) => answer === refusal);
      outcome(card, (refused ? "Refused: " : "Done: ") + answers.map(shown).join("; "), refused);
      return;
    }
    const error = told !== null && told.error ? told.error
                                              : {code: response.status, message: "HTTP " + response.status};
    const done = told !== null && typeof told.done === "number" && told.done > 0
                     ? " (" + told.done + " done first)" : "";
    outcome(card, "Error " + error.code + ": " + shown(error.message, true) + done, true);
    if (response.status === 401) {
      askForToken("The hub refused the token: type it again.");
    }
  }

  // A button stays where it is while its action runs, marked busy, and
  // takes no second press until the hub has answered.
  async function press(button, run) {
    if (button.getAttribute("aria-disabled") === "true") {
      return;
    }
    button.setAttribute("aria-disabled", "true");
    button.setAttribute("aria-busy", "true");
    try {
      await run();
    } finally {
      button.removeAttribute("aria-disabled");
      button.removeAttribute("aria-busy");
    }
  }

  function showState(card, controller) {
    const state = live ? controller.state : "unknown";
    const shownState = card.querySelector(".state");
    shownState.textContent = state;
    shownState.dataset.state = state;
    card.dataset.state = state;
    card.querySelector(".since").textContent =
        live && controller.since ? "since " + clock(controller.since) : "";
    card.querySelector(".reason").textContent =
        live && state === "offline" && controller.reason ? shown(controller.reason, true) : "";
    const light = live && controller.light ? controller.light : "unknown";
    const lamp = card.querySelector(".light");
    lamp.dataset.light = light;
    lamp.querySelector(".light-word").textContent = light;
    card.querySelector(".light-by").textContent =
        live && light !== "unknown" && controller.light_by
            ? "by " + shown(controller.light_by) + " at " + clock(controller.light_at) : "";
  }

  function cardOf(controller) {
    let card = cards.get(controller.name);
    if (card === undefined) {
      const made = document.getElementById("controller-template").content.cloneNode(true);
      card = made.querySelector("section");
      const name = controller.name;
      card.dataset.controller = name;
      const heading = card.querySelector(".name");
      heading.textContent = name;
      heading.id = "controller-" + cards.size + "-" + Math.random().toString(36).slice(2);
      card.setAttribute("aria-labelledby", heading.id);
      const on = card.querySelector(".on");
      const off = card.querySelector(".off");
      on.setAttribute("aria-label", "On, " + name);
      off.setAttribute("aria-label", "Off, " + name);
      on.addEventListener("click", () => press(on, () => post(name, "/actions/on", {})));
      off.addEventListener("click", () => press(off, () => post(name, "/actions/off", {})));
      card.querySelector(".command-label").setAttribute("aria-label", "Command for " + name);
      card.querySelector(".send").addEventListener("submit", (event) => {
        event.preventDefault();
        const field = event.target.elements.command;
        if (field.value !== "") {
          post(name, "/ask", {command: field.value});
          field.select();
        }
      });
      card.controller = controller;
      cards.set(name, card);
    }
    if (typeof controller.port === "string") {
      card.querySelector(".port").textContent = controller.port;
    }
    card.controller = controller;
    showState(card, controller);
    return card;
  }

  // Offline first, then by name as people count: c2 before c10. Moving a
  // card keeps the focus where it was.
  function arrange() {
    const order = [...cards.values()].sort((a, b) => {
      const rank = (card) => (card.dataset.state === "offline" ? 0 : 1);
      return rank(a) - rank(b) || byName.compare(a.dataset.controller, b.dataset.controller);
    });
    const main = document.getElementById("controllers");
    const now = [...main.children];
    if (order.length !== now.length || order.some((card, i) => card !== now[i])) {
      const focused = document.activeElement;
      order.forEach((card) => main.append(card));
      if (focused instanceof HTMLElement && focused !== document.activeElement) {
        focused.focus({preventScroll: true});
      }
    }
    const all = cards.size;
    const offline = order.filter((card) => card.dataset.state === "offline").length;
    let text;
    if (!live) {
      text = all === 0 ? "" : "The states of " + all + " controllers are unknown.";
    } else if (all === 0) {
      text = "No controllers are configured.";
    } else {
      text = offline === 0 ? "All " + all + " online." : offline + " of " + all + " offline.";
    }
    summary.textContent = text;
    document.title = (live && offline > 0 ? offline + " of " + all + " offline · " : "") + "vorn-hub";
  }

  // The hub's own list: cards it no longer names go.
  function takeAll(controllers) {
    const named = new Set(controllers.map((controller) => controller.name));
    for (const [name, card] of cards) {
      if (!named.has(name)) {
        card.remove();
        cards.delete(name);
      }
    }
    controllers.forEach(cardOf);
    arrange();
  }

  // Nothing is known while the hub is not heard: every state reads unknown.
  function unknown() {
    live = false;
    for (const card of cards.values()) {
      showState(card, card.controller);
    }
    arrange();
  }

  function take(data) {
    let told;
    try {
      told = JSON.parse(data);
    } catch (problem) {
      return null;
    }
    if (told.type === "controllers" && Array.isArray(told.controllers)) {
      live = true;
      refusal = typeof told.refusal === "string" ? told.refusal : null;
      takeAll(told.controllers);
      document.getElementById("record").replaceChildren();
      for (const card of cards.values()) {
        card.querySelector(".answers").replaceChildren();
      }
      (Array.isArray(told.record) ? told.record : []).forEach(record);
    } else if ((told.type === "state" || told.type === "record") && told.controller &&
               cards.has(told.controller.name)) {
      cardOf(told.controller);
      arrange();
    }
    if (told.type === "record" && told.entry) {
      record(told.entry);
    }
    return told;
  }

  // The live states, until the hub closes them or falls silent for twice
  // its keep-alive: "refused" when the token was not the hub's, "closed"
  // after they were live, else "unreachable".
  function listenLive() {
    return new Promise((ended) => {
      const scheme = location.protocol === "https:" ? "wss://" : "ws://";
      const socket = new WebSocket(scheme + location.host + "/api/v1/live");
      let opened = false;
      let refused = false;
      let silence = null;
      let keepAliveMs = 5000;
      let over = false;
      const finish = (how) => {
        if (!over) {
          over = true;
          clearTimeout(silence);
          unknown();
          ended(how);
        }
      };
      // A hub that is frozen never closes the socket: silence ends it here.
      const heard = () => {
        clearTimeout(silence);
        silence = setTimeout(() => {
          socket.close();
          finish("silent");
        }, 2 * keepAliveMs);
      };
      socket.onopen = () => {
        opened = true;
        heard();
        if (token !== null) {
          socket.send(JSON.stringify({token}));  // a WebSocket carries no Authorization field
        }
        tellLink("Connected: the states are live.", false);
      };
      socket.onmessage = (event) => {
        const told = take(event.data);
        if (told !== null && told.type === "refused") {
          refused = true;
        }
        if (told !== null && typeof told.keepalive_ms === "number" && told.keepalive_ms > 0) {
          keepAliveMs = told.keepalive_ms;
        }
        heard();
      };
      socket.onclose = () => finish(refused ? "refused" : opened ? "closed" : "unreachable");
    });
  }

  const pause = (ms) => new Promise((done) => setTimeout(done, ms));

  let listening = false;

  function tokenRefused() {
    tellLink("This hub needs a token.", true);
    askForToken(token === null ? "" : "The hub refused the token: type it again.");
    listening = false;
  }

  async function listen() {
    if (listening) {
      return;
    }
    listening = true;
    for (;;) {
      let response;
      try {
        response = await fetch("/api/v1/controllers", {headers: headers(), cache: "no-store"});
      } catch (problem) {
        tellLink("The hub cannot be reached; trying again…", true);
        unknown();
        await pause(kRetryMs);
        continue;
      }
      if (response.status === 401) {
        tokenRefused();
        return;
      }
      const told = await bodyOf(response);
      if (!response.ok || told === null || !Array.isArray(told.controllers)) {
        const why = told !== null && told.error && told.error.message ? ": " + told.error.message : "";
        tellLink("The hub answered " + response.status + shown(why) + "; trying again…", true);
        unknown();
        await pause(kRetryMs);
        continue;
      }
      const ended = await listenLive();
      if (ended === "refused") {
        tokenRefused();
        return;
      }
      tellLink(ended === "closed" ? "The hub closed the connection; trying again…"
               : ended === "silent" ? "The hub has fallen silent; trying again…"
               : "The hub cannot be reached; trying again…", true);
      await pause(kRetryMs);
    }
  }

  tokenForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const field = document.getElementById("token");
    token = field.value;
    field.value = "";
    tokenForm.hidden = true;
    listen();
  });

  listen();
})();
