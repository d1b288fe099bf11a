// Pistavolo: one page for the operator ("/manage/{token}") and for the spectators ("/session/{token}").
// Every URL comes from this page's own location, so the same file works on any address and port.
// Nothing is ever stored in the browser: no cookies, no localStorage, and the password lives only in the
// request that carries it.
(() => {
  'use strict';

  const pagePath = location.pathname.replace(/\/+$/, '');
  const socketUrl = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + pagePath + '/ws';
  const endpointUrl = (name) => pagePath + '/' + name;

  // Short waits between reconnections; the last one repeats.
  const RECONNECT_DELAYS_MS = [500, 1000, 2000, 3000, 5000];
  const NETWORK_REFRESH_MS = 10000;
  const PROBE_VALID_MS = 120000;

  const $ = (id) => document.getElementById(id);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const isEmptyObject = (value) =>
    !value || typeof value !== 'object' || Object.keys(value).length === 0;

  function showMessage(node, text, kind) {
    node.textContent = text;
    node.className = 'message message-' + kind;
    node.hidden = !text;
  }

  // ---------------------------------------------------------------------------------------------------------
  // Texts

  // The bridge's refusals come with short English texts; the operator reads them in Spanish.
  const HTTP_ERROR_TEXTS = {
    'Management only on this PC':
      'Solo se puede gestionar desde este PC y con el enlace de operador vigente. Abra la página desde la ventana de Pistavolo PC.',
    'Unknown Host': 'El programa del PC rechazó la petición del navegador. Recargue la página.',
    'Foreign Origin': 'El programa del PC rechazó la petición del navegador. Recargue la página.',
    'Same-origin browser required': 'El programa del PC rechazó la petición del navegador. Recargue la página.',
    'Disconnect first': 'Desconecte primero la Station actual.',
    'Cannot detect Station. Verify IP and PC Wi-Fi.':
      'No se detecta la Station. Compruebe la dirección IP y que el PC está conectado a la Wi-Fi de la Station.',
    'Already connected/connecting': 'Ya hay una Station conectada o conectándose. Desconéctela antes.',
    'JSON object required': 'El programa del PC no entendió la petición. Recargue la página.',
    'Probe and physically confirm Station first':
      'Primero compruebe la Station y confirme que es la que tiene delante. La comprobación caduca a los 2 minutos.',
    'Invalid operator credentials':
      'Usuario o contraseña no válidos: ambos son obligatorios, el usuario no puede llevar «:» ni pasar de 128 caracteres, y la contraseña no puede pasar de 256.',
    'Station role or operator authentication rejected':
      'La Station rechazó el usuario o la contraseña, o el equipo no es una Station. Vuelva a comprobarla e inténtelo de nuevo.',
    'Choose a local network': 'Elija una de las redes de la lista.',
    'Use a venue network different from the timer Wi-Fi':
      'Esa red no sirve: elija una red del recinto distinta de la Wi-Fi del cronómetro.',
    'Restart the desktop application to change networks': 'Para cambiar de red, reinicie la aplicación de escritorio.',
    'Cannot open the selected network; check its connection':
      'No se puede usar la red elegida: compruebe que el PC sigue conectado a ella.',
    'Unknown settings panel': 'El programa del PC no conoce ese panel de ajustes.',
    'Open the PC network settings manually': 'No se pudieron abrir los ajustes de red: ábralos a mano en el PC.',
  };

  const HTTP_STATUS_TEXTS = {
    403: 'Acceso denegado por el programa del PC. Abra la página desde la ventana de Pistavolo PC.',
    404: 'Esta función no está disponible en este modo del programa.',
    409: 'La acción no es posible en el estado actual. Actualice e inténtelo de nuevo.',
    413: 'La petición es demasiado grande.',
    429: 'Demasiadas peticiones seguidas: espere dos segundos y vuelva a intentarlo.',
    500: 'Error interno del programa del PC. Inténtelo de nuevo.',
    503: 'El programa del PC no puede atender la petición ahora. Inténtelo de nuevo.',
  };

  function explainHttpError(status, body) {
    return HTTP_ERROR_TEXTS[body] || HTTP_STATUS_TEXTS[status] ||
      `El programa del PC respondió con un error (${status}).`;
  }

  const REJECTED_TEXTS = {
    'Invalid or repeated command; never replay': 'Orden no válida o repetida: no se ha enviado.',
    'Command rate limit': 'Demasiado seguido: deje un momento entre órdenes.',
    'Wait for Station acknowledgement': 'Otra orden espera todavía la confirmación de la Station.',
    'Station not ready': 'La Station no está lista para recibir órdenes.',
  };

  const UNKNOWN_TEXTS = {
    'Connection lost during send; outcome unknown. Consult state, do not replay.':
      'Se perdió la conexión con la Station mientras se enviaba.',
    'No Station ACK; outcome unknown. Consult state, do not replay.': 'La Station no la confirmó a tiempo.',
    'Station disconnected; outcome unknown. Do not replay.': 'La Station se desconectó antes de confirmarla.',
    'Disconnected by operator; outcome unknown. Do not replay.': 'Se desconectó la Station antes de confirmarla.',
  };
  const UNKNOWN_ADVICE = 'Puede haberse aplicado o no: mire el estado de la Station y no la repita a ciegas.';

  // ---------------------------------------------------------------------------------------------------------
  // Formatting

  const pad2 = (n) => String(n).padStart(2, '0');

  // Running time in seconds with hundredths, cut (never rounded up), as timers show it. A negative time is
  // a countdown: its hundredths are rounded up so that it reads 0.00 only when it has really ended.
  function formatTime(ms) {
    if (!Number.isInteger(ms)) return '—';
    if (ms >= 0) {
      const hundredths = Math.floor(ms / 10);
      return `${Math.floor(hundredths / 100)}.${pad2(hundredths % 100)}`;
    }
    const hundredths = Math.ceil(-ms / 10);
    const seconds = Math.floor(hundredths / 100);
    const fraction = pad2(hundredths % 100);
    if (seconds >= 60) return `−${Math.floor(seconds / 60)}:${pad2(seconds % 60)}.${fraction}`;
    return `−${seconds}.${fraction}`;
  }

  const formatCount = (value) => (Number.isInteger(value) ? String(value) : '—');

  function formatInfo(value) {
    if (value === null || value === undefined) return '—';
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  // ---------------------------------------------------------------------------------------------------------
  // Page state

  const page = {
    role: pagePath.startsWith('/manage/') ? 'operator' : 'viewer',
    socket: null,
    socketOpen: false,
    everOpened: false,
    reconnectAttempts: 0,
    reconnectTimer: 0,
    finished: false,
    status: null, // the last status message
    shownState: {}, // the last Station state shown on the board; kept, dimmed, while the link is not live
    sessionUrl: undefined,
  };

  const isOperator = () => page.role === 'operator';

  function setRole(role) {
    page.role = role === 'operator' ? 'operator' : 'viewer';
    document.body.classList.toggle('role-operator', isOperator());
    document.body.classList.toggle('role-viewer', !isOperator());
    for (const node of document.querySelectorAll('.operator-only')) node.hidden = !isOperator();
    $('role-title').textContent = isOperator() ? 'Operador' : '';
    document.title = isOperator() ? 'Pistavolo · Operador' : 'Pistavolo · En directo';
    $('fullscreen').hidden = isOperator() || !document.fullscreenEnabled;
  }

  // ---------------------------------------------------------------------------------------------------------
  // Link indicator and board

  function linkView() {
    if (page.finished) return { kind: 'offline', text: 'Sesión terminada' };
    if (!page.socketOpen && page.everOpened) return { kind: 'offline', text: 'Sin conexión con el PC' };
    if (!page.socketOpen || !page.status) return { kind: 'offline', text: 'Conectando con el PC…' };
    switch (page.status.link) {
      case 'connected': return { kind: 'live', text: 'En directo' };
      case 'stale': return { kind: 'stale', text: 'Sin señal' };
      case 'connecting': return { kind: 'connecting', text: 'Conectando con la Station…' };
      default: return { kind: 'disconnected', text: 'Desconectado' };
    }
  }

  function isLive() {
    return page.socketOpen && page.status !== null && page.status.link === 'connected' &&
      page.status.state !== null && typeof page.status.state === 'object';
  }

  function renderLink() {
    const view = linkView();
    const node = $('link');
    node.className = 'link link-' + view.kind;
    $('link-text').textContent = view.text;
  }

  function renderBoard() {
    const status = page.status;
    if (isLive()) {
      page.shownState = status.state;
    } else if (status && status.link === 'disconnected' && isEmptyObject(status.station)) {
      // No Station logged in at all: old figures would only mislead.
      page.shownState = {};
    }
    const state = page.shownState;
    const board = $('board');
    board.classList.toggle('board-stale', !isLive());

    const time = formatTime(state.time);
    const timeNode = $('time');
    timeNode.textContent = time;
    timeNode.classList.toggle('time-countdown', Number.isInteger(state.time) && state.time < 0);
    // The style sheet sizes the time by its length, so that any value fits the width of the screen.
    timeNode.dataset.chars = String(Math.max(5, Math.min(time.length, 12)));
    $('time-label').textContent = Number.isInteger(state.time) && state.time < 0 ? 'Cuenta atrás' : 'Tiempo';

    $('faults').textContent = formatCount(state.faults);
    $('refusals').textContent = formatCount(state.refusals);
    $('eliminated').hidden = state.elimination !== 1;
    $('p1').hidden = state.p1_enable !== 1;
    $('p1-time').textContent = formatCount(state.p1_time);
    $('p2').hidden = state.p2_enable !== 1;
    $('p2-time').textContent = formatCount(state.p2_time);
  }

  function showNotice(text) {
    const node = $('notice');
    node.textContent = text || '';
    node.hidden = !text;
  }

  // The link can never work again: say what to do, and stop.
  function finish(title, text) {
    if (page.finished) return;
    page.finished = true;
    clearTimeout(page.reconnectTimer);
    network.stop();
    if (page.socket) page.socket.close();
    showNotice('');
    $('final-title').textContent = title;
    $('final-text').textContent = text;
    $('final').hidden = false;
    $('main').hidden = true;
    renderLink();
  }

  // ---------------------------------------------------------------------------------------------------------
  // The WebSocket to the bridge

  // Closes after which this link is dead for good.
  function finalClose(code, reason) {
    if (code === 1008 && reason === 'Session revoked') {
      return ['La sesión ha terminado',
        'El operador ha renovado el enlace para el público. Escanee el nuevo código QR para seguir la prueba.'];
    }
    if (code === 4001) {
      return ['El operador ha cambiado de red',
        'Este enlace ya no funciona. Escanee el nuevo código QR del operador para seguir la prueba.'];
    }
    return null;
  }

  function retryNotice(code, opened) {
    if (!opened) {
      return isOperator()
        ? 'No se puede conectar con el programa del PC. ¿Hay otra ventana de operador abierta? Reintentando…'
        : 'No se puede conectar con el PC (puede que no admita más espectadores). Reintentando…';
    }
    switch (code) {
      case 1001: return 'El programa del PC se ha detenido. Reintentando…';
      case 1013: return 'La conexión iba demasiado lenta y el PC la cortó. Reconectando…';
      default: return 'Se ha perdido la conexión con el PC. Reconectando…';
    }
  }

  function openSocket() {
    if (page.finished) return;
    let opened = false;
    const socket = new WebSocket(socketUrl);
    page.socket = socket;
    socket.addEventListener('open', () => {
      opened = true;
      page.socketOpen = true;
      page.everOpened = true;
      page.reconnectAttempts = 0;
      commands.startConnection();
      showNotice('');
      renderStatus();
    });
    socket.addEventListener('message', (event) => {
      if (typeof event.data === 'string') handleMessage(event.data);
    });
    socket.addEventListener('close', (event) => {
      if (page.socket !== socket) return;
      page.socket = null;
      page.socketOpen = false;
      page.status = null; // the board keeps its last figures, dimmed, until a new status arrives
      commands.connectionLost();
      if (page.finished) return;
      const final = finalClose(event.code, event.reason);
      if (final) {
        finish(final[0], final[1]);
        return;
      }
      showNotice(retryNotice(event.code, opened));
      renderStatus();
      if (!opened) checkLinkStillValid();
      scheduleReconnect(event.code === 1013);
    });
  }

  function scheduleReconnect(soon) {
    const index = soon ? 0 : Math.min(page.reconnectAttempts, RECONNECT_DELAYS_MS.length - 1);
    page.reconnectAttempts += 1;
    clearTimeout(page.reconnectTimer);
    page.reconnectTimer = setTimeout(openSocket, RECONNECT_DELAYS_MS[index]);
  }

  // A socket that cannot even open may belong to a link that has expired (the spectators' 12 hours, or an
  // operator page left over from an earlier run of the program); the page itself then answers 403.
  function checkLinkStillValid() {
    fetch(location.href, { cache: 'no-store', redirect: 'error' }).then((response) => {
      if (response.status !== 403) return;
      if (isOperator()) {
        finish('Este enlace de operador ya no es válido',
          'Abra la página de operador desde la ventana de Pistavolo PC.');
      } else {
        finish('Este enlace ha caducado', 'Pida al operador el nuevo código QR para seguir la prueba.');
      }
    }).catch(() => {});
  }

  function handleMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'hello': onHello(message); break;
      case 'state': page.status = message; renderStatus(); break;
      case 'ack':
      case 'rejected':
      case 'unknown': commands.onOutcome(message); break;
      default: break;
    }
  }

  function onHello(hello) {
    setRole(hello.role);
    if (isOperator()) {
      session.show(hello.session_url, hello.session_hours);
      network.refresh();
      network.startRefresh();
    }
    renderStatus();
  }

  function renderStatus() {
    renderLink();
    renderBoard();
    if (isOperator()) {
      commands.render();
      station.render();
      session.renderViewers();
    }
  }

  // ---------------------------------------------------------------------------------------------------------
  // Management requests (operator only)

  async function manage(method, name, body) {
    const init = { method, cache: 'no-store', redirect: 'error', credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(endpointUrl(name), init);
    } catch {
      return { ok: false, error: 'No hay conexión con el programa del PC.' };
    }
    const text = (await response.text().catch(() => '')).trim();
    if (!response.ok) {
      return { ok: false, status: response.status, body: text, error: explainHttpError(response.status, text) };
    }
    try {
      return { ok: true, data: JSON.parse(text) };
    } catch {
      return { ok: false, status: response.status, error: 'Respuesta inesperada del programa del PC.' };
    }
  }

  // Runs one management action with its button disabled, so that a double click sends one request.
  async function withBusy(button, action) {
    button.disabled = true;
    try {
      return await action();
    } finally {
      button.disabled = false;
    }
  }

  // ---------------------------------------------------------------------------------------------------------
  // Commands (operator only)

  const BYTE = { min: 0, max: 255 };

  // Every command the Station takes. `shortcut` is a physical key (KeyboardEvent.code), so Caps Lock or the
  // layout's letters never change what a key does; Shift is part of the shortcut.
  const COMMANDS = [
    { group: 'preparation', label: 'Reiniciar', command: { reset: true }, shortcut: { code: 'KeyX', shift: true } },
    { group: 'preparation', label: 'Cuenta atrás', command: { countdown: true }, shortcut: { code: 'KeyC', shift: false } },
    { group: 'preparation', label: 'Reconocimiento', command: { coursewalk: true } },
    { group: 'penalties', label: 'Falta +1', command: { fault_delta: 1 }, shortcut: { code: 'KeyF', shift: false } },
    { group: 'penalties', label: 'Falta −1', command: { fault_delta: -1 }, shortcut: { code: 'KeyF', shift: true } },
    { group: 'penalties', label: 'Rehúse +1', command: { refusal_delta: 1 }, shortcut: { code: 'KeyR', shift: false } },
    { group: 'penalties', label: 'Rehúse −1', command: { refusal_delta: -1 }, shortcut: { code: 'KeyR', shift: true } },
    { group: 'penalties', label: 'Eliminado', command: { elimination: 1 }, shortcut: { code: 'KeyE', shift: false }, style: 'danger' },
    { group: 'penalties', label: 'Quitar eliminado', command: { elimination: 0 }, shortcut: { code: 'KeyE', shift: true } },
    { group: 'penalties', label: 'Fijar faltas', field: 'faults', range: BYTE },
    { group: 'penalties', label: 'Fijar rehúses', field: 'refusals', range: BYTE },
    { group: 'games', label: 'Activar P1', command: { p1_enable: 1 } },
    { group: 'games', label: 'Desactivar P1', command: { p1_enable: 0 } },
    { group: 'games', label: 'Activar P2', command: { p2_enable: 1 } },
    { group: 'games', label: 'Desactivar P2', command: { p2_enable: 0 } },
    { group: 'games', label: 'Fijar tiempo P1', field: 'p1_time', range: BYTE },
    { group: 'games', label: 'Fijar tiempo P2', field: 'p2_time', range: BYTE },
  ];

  const shortcutText = (shortcut) => (shortcut.shift ? '⇧' : '') + shortcut.code.replace('Key', '');

  const commands = {
    nextId: 1,
    pending: null, // { id, entry }
    buttons: [],

    build() {
      for (const entry of COMMANDS) {
        const controls = $('group-' + entry.group);
        const button = element('button', 'cmd' + (entry.style ? ' ' + entry.style : ''));
        button.type = 'button';
        button.disabled = true;
        button.append(entry.label);
        if (entry.shortcut) button.append(' ', element('kbd', '', shortcutText(entry.shortcut)));
        button.addEventListener('click', () => this.trigger(entry));
        entry.button = button;
        this.buttons.push(button);
        if (entry.field) {
          const input = element('input', 'value-input');
          input.type = 'number';
          input.min = String(entry.range.min);
          input.max = String(entry.range.max);
          input.step = '1';
          input.inputMode = 'numeric';
          input.setAttribute('aria-label', entry.label);
          input.addEventListener('keydown', (event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              this.trigger(entry);
            }
          });
          entry.input = input;
          const row = element('div', 'value-row');
          row.append(input, button);
          controls.append(row);
        } else {
          controls.append(button);
        }
      }
      $('shortcut-list').textContent = COMMANDS.filter((entry) => entry.shortcut)
        .map((entry) => `${shortcutText(entry.shortcut)} ${entry.label}`).join(', ');
      document.addEventListener('keydown', (event) => this.onKey(event));
    },

    onKey(event) {
      if (!isOperator() || event.repeat || event.ctrlKey || event.altKey || event.metaKey) return;
      if (isTextEntry(event.target)) return;
      const entry = COMMANDS.find((candidate) => candidate.shortcut &&
        candidate.shortcut.code === event.code && candidate.shortcut.shift === event.shiftKey);
      if (!entry) return;
      event.preventDefault();
      this.trigger(entry);
    },

    // The reason commands cannot be sent now, or null when the Station takes them.
    blocker() {
      if (!page.socketOpen) return 'Sin conexión con el programa del PC.';
      const status = page.status;
      if (!status) return 'Esperando el estado de la Station…';
      switch (status.link) {
        case 'connected': break;
        case 'stale': return 'Sin señal de la Station: las órdenes esperan a que vuelvan los datos.';
        case 'connecting': return 'Conectando con la Station…';
        default: return 'La Station no está conectada.';
      }
      const state = status.state || {};
      if (state.command_protocol !== 1) return 'Esta Station no acepta órdenes de este programa (protocolo de órdenes distinto).';
      if (state.control_role !== 'operator') return 'La Station no ha cedido el control al operador del PC.';
      return null;
    },

    render() {
      const blocker = this.blocker();
      for (const button of this.buttons) button.disabled = this.pending !== null || blocker !== null;
      const readiness = $('commands-ready');
      if (this.pending) {
        readiness.textContent = 'Esperando la confirmación de la Station…';
        readiness.className = 'readiness readiness-pending';
      } else if (blocker) {
        readiness.textContent = 'Órdenes desactivadas: ' + blocker;
        readiness.className = 'readiness readiness-blocked';
      } else {
        readiness.textContent = 'Lista: las órdenes van a la Station.';
        readiness.className = 'readiness readiness-ready';
      }
      const state = page.shownState;
      for (const entry of COMMANDS) {
        if (entry.input) entry.input.placeholder = Number.isInteger(state[entry.field]) ? String(state[entry.field]) : '';
      }
    },

    trigger(entry) {
      if (entry.button.disabled) return;
      let command = entry.command;
      if (entry.field) {
        const text = entry.input.value.trim();
        const value = /^\d{1,3}$/.test(text) ? Number(text) : NaN;
        if (!(value >= entry.range.min && value <= entry.range.max)) {
          this.showOutcome(entry, 'error', `${entry.label}: escriba un número entero de ${entry.range.min} a ${entry.range.max}.`);
          entry.input.focus();
          return;
        }
        command = { [entry.field]: value };
        entry.input.value = '';
      }
      const id = this.nextId;
      this.nextId += 1;
      this.pending = { id, entry };
      page.socket.send(JSON.stringify({ id, command }));
      this.showOutcome(entry, 'pending', `${entry.label}: enviada, esperando confirmación…`);
      this.render();
    },

    onOutcome(message) {
      if (!this.pending || message.id !== this.pending.id) return;
      const entry = this.pending.entry;
      this.pending = null;
      if (message.type === 'ack') {
        this.showOutcome(entry, 'ok', `${entry.label}: confirmada por la Station.`);
      } else if (message.type === 'rejected') {
        const explanation = REJECTED_TEXTS[message.error] || 'El programa del PC no la ha enviado.';
        this.showOutcome(entry, 'error', `${entry.label}: rechazada. ${explanation}`, message.error);
      } else {
        const explanation = UNKNOWN_TEXTS[message.error] || 'No se sabe si la Station la recibió.';
        this.showOutcome(entry, 'unknown', `${entry.label}: resultado desconocido. ${explanation} ${UNKNOWN_ADVICE}`,
          message.error);
      }
      this.render();
    },

    // Envelope ids count from 1 again on every new connection.
    startConnection() {
      this.nextId = 1;
      this.pending = null;
    },

    connectionLost() {
      if (!this.pending) return;
      const entry = this.pending.entry;
      this.pending = null;
      this.showOutcome(entry, 'unknown',
        `${entry.label}: resultado desconocido. Se perdió la conexión con el PC antes de saberlo. ${UNKNOWN_ADVICE}`);
    },

    showOutcome(entry, kind, text, original) {
      const output = $('outcome-' + entry.group);
      output.className = 'outcome outcome-' + kind;
      output.textContent = text;
      if (original) output.append(' ', element('span', 'original', `(«${original}»)`));
      for (const button of this.buttons) button.classList.remove('cmd-last');
      entry.button.classList.add('cmd-last');
    },
  };

  function isTextEntry(target) {
    if (!(target instanceof HTMLElement)) return false;
    if (target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) {
      return true;
    }
    return target instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit'].includes(target.type);
  }

  // ---------------------------------------------------------------------------------------------------------
  // Station connection (operator only)

  const PROBE_WARNING_ES = 'Se ha detectado el portal público de una Station, pero eso NO demuestra su identidad. ' +
    'Compruebe físicamente que el PC está en la Wi-Fi de la Station antes de escribir las credenciales.';

  const station = {
    probe: null, // { nonce, url } of the last successful probe
    probeTimer: 0,

    build() {
      $('probe-form').addEventListener('submit', (event) => {
        event.preventDefault();
        this.runProbe();
      });
      $('login-form').addEventListener('submit', (event) => {
        event.preventDefault();
        this.connect();
      });
      $('confirmed').addEventListener('change', () => this.renderLoginButton());
      $('probe-cancel').addEventListener('click', () => {
        this.forgetProbe();
        this.message('', 'info');
      });
      $('disconnect').addEventListener('click', () => this.disconnect());
    },

    message(text, kind) {
      showMessage($('station-message'), text, kind);
    },

    loggedIn() {
      const status = page.status;
      return status !== null && (status.link !== 'disconnected' || !isEmptyObject(status.station));
    },

    render() {
      const status = page.status;
      const loggedIn = this.loggedIn();
      const info = status && !isEmptyObject(status.station) ? status.station : null;
      const states = {
        connected: 'Conectada y en directo',
        stale: 'Conectada, pero sin datos: sin señal',
        connecting: 'Conectando…',
        disconnected: 'Conexión perdida: se reintenta cada 3 segundos',
      };
      const text = !status ? 'Esperando al programa del PC…' : loggedIn ? (states[status.link] || status.link) : 'Sin conectar';
      const stateNode = $('station-state');
      stateNode.textContent = text;
      stateNode.className = 'station-state station-' + (loggedIn ? status.link : 'idle');
      $('station-info').hidden = !info;
      if (info) {
        $('station-hardware').textContent = formatInfo(info.hardware);
        $('station-firmware').textContent = formatInfo(info.firmware);
        $('station-device').textContent = formatInfo(info.device_id);
      }
      $('probe-form').hidden = !status || loggedIn || this.probe !== null;
      $('login-form').hidden = !status || loggedIn || this.probe === null;
      $('disconnect').hidden = !loggedIn;
    },

    renderLoginButton() {
      $('connect').disabled = !$('confirmed').checked;
    },

    async runProbe() {
      let address = $('station-address').value.trim();
      if (!address) {
        this.message('Escriba la dirección de la Station, por ejemplo 192.168.4.1.', 'error');
        return;
      }
      if (!address.includes('://')) address = 'http://' + address;
      this.message('Comprobando la Station… (puede tardar hasta 10 segundos)', 'info');
      const answer = await withBusy($('probe'), () => manage('POST', 'probe', { url: address }));
      if (!answer.ok) {
        this.message(answer.error, 'error');
        return;
      }
      this.message('', 'info');
      this.probe = { nonce: answer.data.probe, url: answer.data.url };
      $('probe-warning-es').textContent = PROBE_WARNING_ES;
      $('probe-warning').textContent = answer.data.warning;
      $('probed-url').textContent = answer.data.url;
      $('confirmed').checked = false;
      this.renderLoginButton();
      clearTimeout(this.probeTimer);
      this.probeTimer = setTimeout(() => {
        this.forgetProbe();
        this.message('La comprobación ha caducado (2 minutos). Vuelva a comprobar la Station.', 'error');
      }, PROBE_VALID_MS);
      this.render();
      $('confirmed').focus();
    },

    forgetProbe() {
      clearTimeout(this.probeTimer);
      this.probe = null;
      $('password').value = '';
      this.render();
    },

    async connect() {
      if (!this.probe || !$('confirmed').checked) return;
      const username = $('username').value;
      if (!username || username.includes(':')) {
        this.message('Escriba el usuario de la Station (sin «:»).', 'error');
        return;
      }
      if (!$('password').value) {
        this.message('Escriba la contraseña de la Station.', 'error');
        return;
      }
      const password = $('password').value;
      $('password').value = '';
      this.message('Entrando en la Station…', 'info');
      const body = { probe: this.probe.nonce, confirmed: true, username, password };
      const answer = await withBusy($('connect'), () => manage('POST', 'connect', body));
      if (answer.ok) {
        this.forgetProbe();
        this.message('Credenciales aceptadas. Conectando con la Station…', 'ok');
        return;
      }
      // Form errors leave the probe valid; any other refusal needs a new probe.
      if (answer.body !== 'Invalid operator credentials') this.forgetProbe();
      this.message(answer.error, 'error');
    },

    async disconnect() {
      const answer = await withBusy($('disconnect'), () => manage('POST', 'disconnect'));
      this.message(answer.ok ? 'Station desconectada.' : answer.error, answer.ok ? 'ok' : 'error');
    },
  };

  // ---------------------------------------------------------------------------------------------------------
  // Session link and QR code (operator only)

  const session = {
    rotateConfirm: false,

    build() {
      const copy = $('copy-url');
      copy.hidden = !(navigator.clipboard && window.isSecureContext);
      copy.addEventListener('click', () => this.copy());
      $('rotate').addEventListener('click', () => this.askRotate(true));
      $('rotate-no').addEventListener('click', () => this.askRotate(false));
      $('rotate-yes').addEventListener('click', () => this.rotate());
    },

    message(text, kind) {
      showMessage($('session-message'), text, kind);
    },

    show(url, hours) {
      const ready = typeof url === 'string' && url !== '';
      $('session-ready').hidden = !ready;
      $('session-none').hidden = ready;
      if (!ready) {
        page.sessionUrl = null;
        return;
      }
      $('session-hours').textContent = Number.isInteger(hours)
        ? `Válido ${hours} horas desde que se creó, salvo que pida uno nuevo.` : '';
      if (url === page.sessionUrl) return;
      page.sessionUrl = url;
      const link = $('session-url');
      link.href = url;
      link.textContent = url;
      const qr = $('qr');
      const image = qrImage(url);
      qr.hidden = image === null;
      if (image) qr.src = image;
    },

    renderViewers() {
      const status = page.status;
      if (!status) return;
      const viewers = status.clients - (status.operator_connected ? 1 : 0);
      $('viewers').textContent = `Espectadores conectados: ${viewers} (máximo ${status.limit - 1}).`;
    },

    askRotate(open) {
      $('rotate-confirm').hidden = !open;
      $('rotate').hidden = open;
    },

    async rotate() {
      const answer = await withBusy($('rotate-yes'), () => manage('POST', 'rotate'));
      this.askRotate(false);
      this.message(answer.ok ? 'Enlace renovado: los espectadores necesitan el nuevo código QR.' : answer.error,
        answer.ok ? 'ok' : 'error');
    },

    async copy() {
      try {
        await navigator.clipboard.writeText(page.sessionUrl);
        this.message('Enlace copiado.', 'ok');
      } catch {
        this.message('No se pudo copiar: seleccione el enlace y cópielo a mano.', 'error');
      }
    },
  };

  // The session link as a QR code in a data: image (the only kind of image the page may build).
  function qrImage(text) {
    if (typeof qrcode !== 'function') return null;
    const code = qrcode(0, 'M');
    code.addData(text);
    code.make();
    return code.createDataURL(8, 32);
  }

  // ---------------------------------------------------------------------------------------------------------
  // Spectator network (operator only)

  const KIND_LABELS = { ethernet: 'Cable', wifi: 'Wi-Fi', unknown: 'Red' };

  const ISSUE_TEXTS = {
    no_spectator_network:
      'No hay ninguna red apta para el público. Conecte el PC a la red del recinto por cable o con un segundo adaptador Wi-Fi.',
    sharing_not_started: 'Elija la red del recinto por la que verá la prueba el público.',
  };

  const network = {
    timer: 0,
    loading: false,

    build() {
      $('network-refresh').addEventListener('click', () => this.refresh());
      $('settings-wifi').addEventListener('click', (event) => this.openSettings(event.currentTarget, 'wifi'));
      $('settings-ethernet').addEventListener('click', (event) => this.openSettings(event.currentTarget, 'ethernet'));
    },

    message(text, kind) {
      showMessage($('network-message'), text, kind);
    },

    startRefresh() {
      if (this.timer) return;
      this.timer = setInterval(() => {
        if (document.visibilityState === 'visible') this.refresh();
      }, NETWORK_REFRESH_MS);
    },

    stop() {
      clearInterval(this.timer);
      this.timer = 0;
    },

    async refresh() {
      if (this.loading) return;
      this.loading = true;
      const answer = await manage('GET', 'network');
      this.loading = false;
      if (answer.ok) this.render(answer.data);
      else this.message(answer.error, 'error');
    },

    render(data) {
      const rows = Array.isArray(data.interfaces) ? data.interfaces : [];
      const list = $('network-rows');
      list.replaceChildren(...rows.map((row) => this.rowElement(row, data.selected)));
      const issue = Array.isArray(data.issues) ? data.issues[0] : undefined;
      const issueNode = $('network-issue');
      issueNode.hidden = !issue;
      issueNode.textContent = issue ? ISSUE_TEXTS[issue] || issue : '';
      $('network-change-hint').hidden = !(data.selected && rows.some((row) => row.eligible && row.id !== data.selected));
      const settings = data.desktop === true && data.open_settings === true;
      $('settings-wifi').hidden = !settings;
      $('settings-ethernet').hidden = !settings;
    },

    rowElement(row, selectedId) {
      const selected = row.id === selectedId;
      const item = element('li', 'net-row' + (selected ? ' net-selected' : '') + (row.eligible ? '' : ' net-ineligible'));
      const text = element('div', 'net-text');
      text.append(element('span', 'net-name', `${KIND_LABELS[row.kind] || 'Red'} · ${row.name}`),
        element('span', 'net-address', row.address));
      item.append(text);
      if (selected) {
        item.append(element('span', 'badge badge-ok', 'En uso para el público'));
      } else if (!row.eligible) {
        item.append(element('span', 'badge badge-warn', 'Red de la Station: no apta'));
      } else {
        const choose = element('button', 'secondary', selectedId ? 'Cambiar a esta red' : 'Usar esta red');
        choose.type = 'button';
        choose.addEventListener('click', () => this.choose(choose, row.id));
        item.append(choose);
      }
      return item;
    },

    async choose(button, id) {
      this.message('Abriendo la red para el público…', 'info');
      const answer = await withBusy(button, () => manage('POST', 'network', { interface: id }));
      if (!answer.ok) {
        this.message(answer.error, 'error');
        return;
      }
      this.message('Red del público lista.', 'ok');
      this.render(answer.data);
    },

    async openSettings(button, panel) {
      const answer = await withBusy(button, () => manage('POST', 'open-settings', { panel }));
      if (!answer.ok) {
        this.message(answer.error, 'error');
        return;
      }
      const text = answer.data && typeof answer.data.message === 'string' && answer.data.message
        ? answer.data.message : 'Ajustes de red abiertos.';
      this.message(text, 'ok');
    },
  };

  // ---------------------------------------------------------------------------------------------------------
  // Full screen (spectators)

  function buildFullscreen() {
    const button = $('fullscreen');
    const label = () => {
      const text = document.fullscreenElement ? 'Salir de pantalla completa' : 'Pantalla completa';
      $('fullscreen-text').textContent = text;
      button.setAttribute('aria-label', text);
    };
    button.addEventListener('click', () => {
      const change = document.fullscreenElement
        ? document.exitFullscreen() : document.documentElement.requestFullscreen({ navigationUI: 'hide' });
      change.catch(() => {});
    });
    document.addEventListener('fullscreenchange', label);
    label();
  }

  // ---------------------------------------------------------------------------------------------------------

  setRole(page.role);
  buildFullscreen();
  commands.build();
  station.build();
  session.build();
  network.build();
  renderStatus();
  openSocket();
})();
