// SPDX-License-Identifier: MIT
// The operator's page: one section a controller, its state kept live by the
// hub's live WebSocket, On, Off and a command field that ask through the API.
// Everything the device says is put in as text, never as markup.
"use strict";

(() => {
  const kKeptAnswers = 6;
  const kRetryMs = 1000;  // never ask the hub again sooner than this
  let token = null;  // kept in this page only: never in a URL, a cookie or storage
  const sections = new Map();
  const linkState = document.getElementById("link-state");
  const tokenForm = document.getElementById("token-form");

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

  function record(section, text, failed) {
    const list = section.querySelector(".answers");
    const item = document.createElement("li");
    item.textContent = text;
    if (failed) {
      item.className = "error";
    }
    list.prepend(item);
    while (list.children.length > kKeptAnswers) {
      list.lastElementChild.remove();
    }
  }

  async function ask(name, command) {
    const section = sections.get(name);
    let response;
    try {
      response = await fetch("/api/v1/controllers/" + encodeURIComponent(name) + "/ask", {
        method: "POST",
        headers: headers({"Content-Type": "application/json"}),
        body: JSON.stringify({command: command}),
      });
    } catch (problem) {
      record(section, command + " → the hub cannot be reached", true);
      return false;
    }
    let body = null;
    try {
      body = await response.json();
    } catch (problem) {
      body = null;
    }
    if (response.ok && body !== null && typeof body.answer === "string") {
      record(section, command + " → " + body.answer, false);
      return true;
    }
    const error = body !== null && body.error ? body.error
                                              : {code: response.status, message: "HTTP " + response.status};
    record(section, command + " → error " + error.code + ": " + error.message, true);
    if (response.status === 401) {
      askForToken("The hub refused the token: type it again.");
    }
    return false;
  }

  function showState(section, state) {
    const shown = section.querySelector(".state");
    shown.textContent = state;
    shown.dataset.state = state;
  }

  function sectionOf(controller) {
    let section = sections.get(controller.name);
    if (section === undefined) {
      const made = document.getElementById("controller-template").content.cloneNode(true);
      section = made.querySelector("section");
      section.dataset.controller = controller.name;
      section.querySelector(".name").textContent = controller.name;
      const name = controller.name;
      section.querySelector(".on").addEventListener("click", async () => {
        if (await ask(name, "IY A 200")) {
          await ask(name, "LC A 1");
        }
      });
      section.querySelector(".off").addEventListener("click", () => ask(name, "LC A 0"));
      section.querySelector(".send").addEventListener("submit", (event) => {
        event.preventDefault();
        const field = event.target.elements.command;
        if (field.value !== "") {
          ask(name, field.value);
          field.select();
        }
      });
      sections.set(name, section);
      document.getElementById("controllers").append(section);
    }
    if (typeof controller.port === "string") {
      section.querySelector(".port").textContent = controller.port;
    }
    showState(section, controller.state);
    return section;
  }

  function take(data) {
    let told;
    try {
      told = JSON.parse(data);
    } catch (problem) {
      return null;
    }
    if (told.type === "controllers" && Array.isArray(told.controllers)) {
      told.controllers.forEach(sectionOf);
    } else if (told.type === "state" && told.controller && sections.has(told.controller.name)) {
      showState(sections.get(told.controller.name), told.controller.state);
    }
    return told.type;
  }

  // The live states, until the hub closes them: "refused" when the token
  // was not the hub's, "closed" after they were live, else "unreachable".
  function live() {
    return new Promise((ended) => {
      const scheme = location.protocol === "https:" ? "wss://" : "ws://";
      const socket = new WebSocket(scheme + location.host + "/api/v1/live");
      let opened = false;
      let refused = false;
      socket.onopen = () => {
        opened = true;
        if (token !== null) {
          socket.send(JSON.stringify({token}));  // a WebSocket carries no Authorization field
        }
        tellLink("Connected: the states are live.", false);
      };
      socket.onmessage = (event) => {
        if (take(event.data) === "refused") {
          refused = true;
        }
      };
      socket.onclose = () => ended(refused ? "refused" : opened ? "closed" : "unreachable");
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
      try {
        const response = await fetch("/api/v1/controllers", {headers: headers(), cache: "no-store"});
        if (response.status === 401) {
          tokenRefused();
          return;
        }
        if (!response.ok) {
          throw new Error("HTTP " + response.status);
        }
        const list = await response.json();
        if (Array.isArray(list.controllers)) {
          list.controllers.forEach(sectionOf);
        }
      } catch (problem) {
        tellLink("The hub cannot be reached; trying again…", true);
        await pause(kRetryMs);
        continue;
      }
      const ended = await live();
      if (ended === "refused") {
        tokenRefused();
        return;
      }
      tellLink(ended === "closed" ? "The hub closed the connection; trying again…"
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
