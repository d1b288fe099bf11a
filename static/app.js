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
  // While a Station is linked the bridge sends a status at least every 2.5 seconds (a live state, or "stale"
  // every half second): a connection quiet for longer than this died while the page could not run.
  const QUIET_CONNECTION_MS = 4000;
  const NETWORK_REFRESH_MS = 10000;
  const PROBE_VALID_MS = 120000;
  // The bridge refuses a command within 0.2 s of the one before and a probe within 2 s of the last one; the
  // margins cover the time the request takes to reach it.
  const COMMAND_SPACING_MS = 250;
  const PROBE_SPACING_MS = 2150;

  const $ = (id) => document.getElementById(id);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const isEmptyObject = (value) =>
    !value || typeof value !== 'object' || Object.keys(value).length === 0;

  // Writes only real changes, so that screen readers and layout see nothing when a value stays the same.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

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
    lastMessageAt: 0, // performance.now() when the bridge last sent something
    pcStopped: false, // the last connection ended because the PC program stopped
    finished: false,
    // A WebSocket refused while the page itself is served: for the operator, another operator window holds the
    // one place; for a spectator, the PC has all the spectators it admits.
    otherWindow: false,
    full: false,
    status: null, // the last status message
    shownState: {}, // the last Station state shown on the board; kept, dimmed, while the link is not live
    sessionUrl: undefined,
  };

  const isOperator = () => page.role === 'operator';

  // What the operator's panels say while this page does not know the bridge's state.
  function unknownStateText() {
    if (page.otherWindow) return 'Se gestiona desde la otra ventana de operador, que está abierta.';
    if (page.socketOpen) return 'Esperando el estado del programa del PC…';
    if (page.everOpened) return 'Sin conexión con el programa del PC: estado desconocido.';
    return 'Esperando al programa del PC…';
  }

  function setRole(role) {
    page.role = role === 'operator' ? 'operator' : 'viewer';
    document.body.classList.toggle('role-operator', isOperator());
    document.body.classList.toggle('role-viewer', !isOperator());
    for (const node of document.querySelectorAll('.operator-only')) node.hidden = !isOperator();
    $('role-title').textContent = isOperator() ? 'Operador' : '';
    document.title = isOperator() ? 'Pistavolo · Operador' : 'Pistavolo · En directo';
    $('fullscreen').hidden = isOperator() || !document.fullscreenEnabled;
    timeFit.fit(true);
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
    setText($('link-text'), view.text);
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
    setText(timeNode, time);
    timeNode.classList.toggle('time-countdown', Number.isInteger(state.time) && state.time < 0);
    // Until the time is fitted to the screen (spectators), the style sheet sizes it by its length.
    timeNode.dataset.chars = String(Math.max(5, Math.min(time.length, 12)));
    setText($('time-label'), Number.isInteger(state.time) && state.time < 0 ? 'Cuenta atrás' : 'Tiempo');

    setText($('faults'), formatCount(state.faults));
    setText($('refusals'), formatCount(state.refusals));
    $('eliminated').hidden = state.elimination !== 1;
    $('p1').hidden = state.p1_enable !== 1;
    setText($('p1-time'), formatCount(state.p1_time));
    $('p2').hidden = state.p2_enable !== 1;
    setText($('p2-time'), formatCount(state.p2_time));
    timeFit.fit();
  }

  // The spectators' time as large as its box allows: the box takes the height that the penalties leave, and
  // the font size is the largest at which the time fills neither more than the box's width nor its height.
  // Where the width binds and height is left over (a phone held upright), the figures are drawn taller, up
  // to 1.6 times, as timing displays do.
  // The size depends only on the shape of the text (its digits all count as 0, and at least "00.00"), so with
  // tabular figures nothing moves or resizes while the digits run; only a longer time, such as 100.00 after
  // 99.99, changes it.
  const timeFit = {
    widths: new Map(), // text shape -> its width at a font size of 100px
    box: null,
    measure: null,
    shape: '',

    start() {
      this.box = $('time-box');
      this.measure = element('span', 'time time-measure');
      this.measure.setAttribute('aria-hidden', 'true');
      this.box.append(this.measure);
      if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.fit(true)).observe(this.box);
      if (document.fonts && document.fonts.ready) {
        document.fonts.ready.then(() => {
          this.widths.clear();
          this.fit(true);
        });
      }
    },

    widthOf(shape) {
      let width = this.widths.get(shape);
      if (width === undefined) {
        this.measure.textContent = shape;
        width = this.measure.getBoundingClientRect().width;
        if (width > 0) this.widths.set(shape, width);
      }
      return width;
    },

    fit(resized = false) {
      const node = $('time');
      if (isOperator() || !this.box) {
        for (const property of ['font-size', 'transform', 'margin-block']) node.style.removeProperty(property);
        return;
      }
      let shape = node.textContent.replace(/\d/g, '0');
      if (shape.length < 5) shape = '0'.repeat(5 - shape.length) + shape;
      if (!resized && shape === this.shape) return;
      this.shape = shape;
      const width = this.widthOf(shape);
      const style = getComputedStyle(this.box);
      const boxWidth = this.box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const boxHeight = this.box.clientHeight - this.box.querySelector('.time-label').offsetHeight;
      if (!(width > 0) || boxWidth <= 0 || boxHeight <= 0) return;
      // Glyphs reach a little past the measured advance; the line box is the font size (line-height 1).
      const size = Math.max(16, Math.floor(Math.min(boxWidth * 0.96 * 100 / width, boxHeight)));
      const stretch = Math.min(1.6, Math.max(1, boxHeight / size));
      node.style.fontSize = size + 'px';
      // A transform takes no room of its own: the margins make room for the taller figures.
      node.style.transform = stretch > 1 ? `scaleY(${stretch.toFixed(3)})` : '';
      node.style.marginBlock = stretch > 1 ? `${((stretch - 1) * size / 2).toFixed(1)}px` : '';
    },
  };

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
    $('layout').hidden = true;
    renderLink();
    awake.update();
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
      if (page.otherWindow) {
        return 'Ya hay otra ventana de operador abierta: use esa, o ciérrela y esta se conectará sola.';
      }
      if (page.full) return 'El PC ya tiene todos los espectadores que admite. Se reintenta solo cada pocos segundos…';
      // Until the page itself answers (checkLinkStillValid), a full PC and a stopped one look the same.
      if (page.pcStopped) return 'El programa del PC se ha detenido. Reintentando…';
      return isOperator()
        ? 'No se puede conectar con el programa del PC. Reintentando…'
        : 'No se puede conectar con el PC. Reintentando…';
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
      page.otherWindow = false;
      page.full = false;
      page.reconnectAttempts = 0;
      page.lastMessageAt = performance.now();
      commands.startConnection();
      showNotice('');
      renderStatus();
    });
    socket.addEventListener('message', (event) => {
      page.lastMessageAt = performance.now();
      if (typeof event.data === 'string') handleMessage(event.data);
    });
    socket.addEventListener('close', (event) => {
      if (page.socket === socket) connectionEnded(event.code, event.reason, opened);
    });
  }

  function connectionEnded(code, reason, opened) {
    page.socket = null;
    page.socketOpen = false;
    page.status = null; // the board keeps its last figures, dimmed, until a new status arrives
    session.known = false;
    commands.connectionLost();
    if (page.finished) return;
    const final = finalClose(code, reason);
    if (final) {
      finish(final[0], final[1]);
      return;
    }
    if (opened) page.pcStopped = code === 1001;
    showNotice(retryNotice(code, opened));
    renderStatus();
    if (!opened) checkLinkStillValid();
    scheduleReconnect(code === 1013);
  }

  // A phone that locked its screen anyway stops the page's timers, so its back-off may run long, and it may
  // come back with a connection that died meanwhile without a word. Seen again, the page connects at once;
  // until the new connection reports, the last figures stay dimmed as not live.
  function onVisible() {
    if (page.finished) return;
    const socket = page.socket;
    const linked = page.status !== null && ['connected', 'stale'].includes(page.status.link);
    if (socket && page.socketOpen && linked && performance.now() - page.lastMessageAt > QUIET_CONNECTION_MS) {
      connectionEnded(1006, '', true);
      socket.close();
    }
    if (!page.socket) {
      clearTimeout(page.reconnectTimer);
      openSocket();
    }
  }

  function scheduleReconnect(soon) {
    const index = soon ? 0 : Math.min(page.reconnectAttempts, RECONNECT_DELAYS_MS.length - 1);
    page.reconnectAttempts += 1;
    clearTimeout(page.reconnectTimer);
    page.reconnectTimer = setTimeout(openSocket, RECONNECT_DELAYS_MS[index]);
  }

  // A socket that cannot even open may belong to a link that has expired (the spectators' 12 hours, or an
  // operator page left over from an earlier run of the program); the page itself then answers 403. A page
  // that is still served was refused for want of a place (see page.otherWindow).
  function checkLinkStillValid() {
    fetch(location.href, { cache: 'no-store', redirect: 'error' }).then((response) => {
      if (page.socketOpen || page.finished) return;
      if (response.ok) {
        page.otherWindow = isOperator();
        page.full = !isOperator();
        showNotice(retryNotice(0, false));
        renderStatus();
        return;
      }
      if (response.status !== 403) return;
      if (isOperator()) {
        finish('Este enlace de operador ya no es válido',
          'Abra la página de operador desde la ventana de Pistavolo PC.');
      } else {
        finish('Este enlace ha caducado', 'Pida al operador el nuevo código QR para seguir la prueba.');
      }
    }).catch(() => {
      if (!(page.otherWindow || page.full) || page.socketOpen) return;
      page.otherWindow = false;
      page.full = false;
      showNotice(retryNotice(0, false));
      renderStatus();
    });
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
      network.stale = true; // read once the status has told whether a Station is logged in
      network.startRefresh();
    }
    renderStatus();
  }

  function renderStatus() {
    renderLink();
    renderBoard();
    awake.update();
    if (isOperator()) {
      commands.render();
      station.render();
      session.render();
      network.renderState();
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
  // layout's letters never change what a key does; Shift is part of the shortcut. `fieldLabel` names the
  // number field beside the commands that set a value.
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
    { group: 'penalties', label: 'Fijar faltas', field: 'faults', fieldLabel: 'Faltas', range: BYTE },
    { group: 'penalties', label: 'Fijar rehúses', field: 'refusals', fieldLabel: 'Rehúses', range: BYTE },
    { group: 'games', label: 'Activar P1', command: { p1_enable: 1 } },
    { group: 'games', label: 'Desactivar P1', command: { p1_enable: 0 } },
    { group: 'games', label: 'Activar P2', command: { p2_enable: 1 } },
    { group: 'games', label: 'Desactivar P2', command: { p2_enable: 0 } },
    { group: 'games', label: 'Fijar tiempo P1', field: 'p1_time', fieldLabel: 'Tiempo P1', range: BYTE },
    { group: 'games', label: 'Fijar tiempo P2', field: 'p2_time', fieldLabel: 'Tiempo P2', range: BYTE },
  ];
  const GROUPS = ['preparation', 'penalties', 'games'];

  const shortcutText = (shortcut) => (shortcut.shift ? '⇧' : '') + shortcut.code.replace('Key', '');

  const commands = {
    nextId: 1,
    pending: null, // { id, entry }
    lastSent: -Infinity, // performance.now() when the last command left
    spacingTimer: 0,
    buttons: [],
    dropped: null, // { entry, cause } of the note beside the outcome lines; cause null once it no longer holds

    build() {
      // Beside each outcome line, the note for a press that sent nothing.
      for (const group of GROUPS) {
        const note = element('p', 'dropped');
        note.id = 'dropped-' + group;
        note.setAttribute('role', 'alert');
        note.hidden = true;
        $('outcome-' + group).after(note);
      }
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
          input.id = 'value-' + entry.field.replace('_', '-');
          input.type = 'number';
          input.min = String(entry.range.min);
          input.max = String(entry.range.max);
          input.step = '1';
          input.inputMode = 'numeric';
          input.addEventListener('keydown', (event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              this.trigger(entry);
            }
          });
          entry.input = input;
          const label = element('label', 'value-label', entry.fieldLabel);
          label.htmlFor = input.id;
          const row = element('div', 'value-row');
          row.append(label, input, button);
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
      if (!page.socketOpen) {
        return page.otherWindow ? 'Hay otra ventana de operador abierta: envíe las órdenes desde ella.'
          : 'Sin conexión con el programa del PC.';
      }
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

    // Milliseconds until the bridge takes another command from this page (0: now).
    spacingLeft() {
      return Math.max(0, this.lastSent + COMMAND_SPACING_MS - performance.now());
    },

    render() {
      const blocker = this.blocker();
      const spacing = this.spacingLeft();
      clearTimeout(this.spacingTimer);
      if (spacing > 0) this.spacingTimer = setTimeout(() => this.render(), spacing + 1);
      const idle = this.pending === null && blocker === null && spacing === 0;
      for (const button of this.buttons) button.disabled = !idle;
      const readiness = $('commands-ready');
      if (this.pending) {
        setText(readiness, `Esperando la confirmación de la Station (${this.pending.entry.label})…`);
        readiness.className = 'readiness readiness-pending';
      } else if (blocker) {
        setText(readiness, 'Órdenes desactivadas: ' + blocker);
        readiness.className = 'readiness readiness-blocked';
      } else if (spacing > 0) {
        setText(readiness, 'Un instante antes de la siguiente orden…');
        readiness.className = 'readiness readiness-pending';
      } else {
        setText(readiness, 'Lista: las órdenes van a la Station.');
        readiness.className = 'readiness readiness-ready';
      }
      this.renderDropped();
      const state = page.shownState;
      for (const entry of COMMANDS) {
        if (entry.input) entry.input.placeholder = Number.isInteger(state[entry.field]) ? String(state[entry.field]) : '';
      }
    },

    // Why a press sends nothing now: its cause, and the text as the operator should read it; null when it may
    // go out.
    refusal() {
      if (this.pending) {
        return {
          cause: 'pending',
          text: `«${this.pending.entry.label}» espera todavía la confirmación de la Station. Vuelva a pulsar cuando llegue.`,
        };
      }
      const blocker = this.blocker();
      if (blocker && page.otherWindow) return { cause: blocker, text: blocker };
      if (blocker) return { cause: blocker, text: `${blocker} Vuelva a pulsar cuando los botones estén activos.` };
      if (this.spacingLeft() > 0) {
        return { cause: 'spacing', text: 'La orden anterior acaba de salir. Vuelva a pulsar en un instante.' };
      }
      return null;
    },

    trigger(entry) {
      const refusal = this.refusal();
      if (refusal) {
        this.showDropped(entry, `${entry.label}: NO enviada. ${refusal.text}`, refusal.cause);
        return;
      }
      let command = entry.command;
      if (entry.field) {
        const text = entry.input.value.trim();
        const value = /^\d{1,3}$/.test(text) ? Number(text) : NaN;
        if (!(value >= entry.range.min && value <= entry.range.max)) {
          this.showDropped(entry,
            `${entry.label}: NO enviada. Escriba un número entero de ${entry.range.min} a ${entry.range.max}.`, null);
          entry.input.focus();
          return;
        }
        command = { [entry.field]: value };
        entry.input.value = '';
      }
      const id = this.nextId;
      this.nextId += 1;
      this.pending = { id, entry };
      this.lastSent = performance.now();
      page.socket.send(JSON.stringify({ id, command }));
      this.clearDropped();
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

    // Envelope ids count from 1 again on every new connection, and the bridge's spacing is per connection.
    startConnection() {
      this.nextId = 1;
      this.pending = null;
      this.lastSent = -Infinity;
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

    // A press that sent nothing, said beside the outcome line of its group; it stays until a command goes out,
    // and says so once its cause has ended (another operator window closed, the Station answered…).
    showDropped(entry, text, cause) {
      this.clearDropped();
      this.dropped = { entry, cause };
      const node = $('dropped-' + entry.group);
      node.textContent = text;
      node.hidden = false;
    },

    renderDropped() {
      const dropped = this.dropped;
      if (!dropped || dropped.cause === null) return;
      const now = this.refusal();
      if (now && now.cause === dropped.cause) return;
      dropped.cause = null;
      $('dropped-' + dropped.entry.group).textContent =
        `${dropped.entry.label}: NO enviada. Lo que lo impedía ya no se da: vuelva a pulsar si aún hace falta.`;
    },

    clearDropped() {
      this.dropped = null;
      for (const group of GROUPS) {
        const node = $('dropped-' + group);
        node.hidden = true;
        node.textContent = '';
      }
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

  const STATION_STATES = {
    connected: 'Conectada y en directo',
    stale: 'Conectada, pero sin datos: sin señal',
    connecting: 'Conectando con la Station…',
    disconnected: 'Conexión perdida: se reintenta cada 3 segundos',
  };

  const station = {
    probe: null, // { nonce, url } of the last successful probe
    probeTimer: 0,
    probeWait: 0, // timer of a probe that waits out the bridge's spacing
    lastProbe: -Infinity, // performance.now() when the last probe that the bridge counted was answered
    messagePhase: null, // the phase in which the message was shown; a change of phase removes it
    accepted: false, // the login was accepted and the link has not reported yet

    build() {
      $('probe-form').addEventListener('submit', (event) => {
        event.preventDefault();
        this.requestProbe();
      });
      $('login-form').addEventListener('submit', (event) => {
        event.preventDefault();
        this.connect();
      });
      $('confirmed').addEventListener('change', () => {
        if ($('confirmed').checked && $('station-message').classList.contains('message-error')) this.message('', 'info');
      });
      $('probe-cancel').addEventListener('click', () => {
        this.forgetProbe();
        this.message('', 'info');
      });
      $('disconnect').addEventListener('click', () => this.disconnect());
    },

    // Where the link stands as far as this panel's texts go: unknown, idle, or the link state while logged in.
    phase() {
      const status = page.status;
      if (!status) return 'unknown';
      return this.loggedIn() ? status.link : 'idle';
    },

    // Messages tell what an action did; they stay only while the link stays where it was when they came.
    message(text, kind) {
      showMessage($('station-message'), text, kind);
      this.messagePhase = this.phase();
    },

    loggedIn() {
      const status = page.status;
      return status !== null && (status.link !== 'disconnected' || !isEmptyObject(status.station));
    },

    // Whether the bridge knows where the Station is (a probe of this page, or a login), and so which network
    // is the Station's.
    located() {
      return this.probe !== null || this.accepted || this.loggedIn();
    },

    render() {
      const status = page.status;
      const phase = this.phase();
      if (phase !== this.messagePhase && !$('station-message').hidden) this.message('', 'info');
      this.messagePhase = phase;
      const loggedIn = this.loggedIn();
      if (loggedIn) this.accepted = false;
      const info = status && !isEmptyObject(status.station) ? status.station : null;
      const text = !status ? unknownStateText() : loggedIn ? (STATION_STATES[status.link] || status.link) : 'Sin conectar';
      const stateNode = $('station-state');
      setText(stateNode, text);
      stateNode.className = 'station-state station-' + (loggedIn ? status.link : 'idle');
      $('station-info').hidden = !info;
      if (info) {
        setText($('station-hardware'), formatInfo(info.hardware));
        setText($('station-firmware'), formatInfo(info.firmware));
        setText($('station-device'), formatInfo(info.device_id));
      }
      $('probe-form').hidden = !status || loggedIn || this.probe !== null;
      $('login-form').hidden = !status || loggedIn || this.probe === null;
      $('disconnect').hidden = !loggedIn;
    },

    // The bridge takes one probe every 2 seconds: a quicker one (an address corrected at once) waits here,
    // saying so, instead of being refused.
    requestProbe(retried = false) {
      if (this.probeWait) return;
      const wait = this.lastProbe + PROBE_SPACING_MS - performance.now();
      if (wait <= 0) {
        this.runProbe(retried);
        return;
      }
      $('probe').disabled = true;
      this.message('Un momento: el programa del PC pide 2 segundos entre comprobaciones. Se comprobará enseguida…',
        'info');
      this.probeWait = setTimeout(() => {
        this.probeWait = 0;
        $('probe').disabled = false;
        this.runProbe(retried);
      }, wait);
    },

    async runProbe(retried) {
      let address = $('station-address').value.trim();
      if (!address) {
        this.message('Escriba la dirección de la Station, por ejemplo 192.168.4.1.', 'error');
        return;
      }
      if (!address.includes('://')) address = 'http://' + address;
      this.message('Comprobando la Station… (puede tardar hasta 10 segundos)', 'info');
      const answer = await withBusy($('probe'), () => manage('POST', 'probe', { url: address }));
      // Refusals before the bridge looks at the address do not count for its spacing.
      if (answer.ok || ![403, 409, 429, undefined].includes(answer.status)) this.lastProbe = performance.now();
      if (answer.status === 429 && !retried) {
        // Another window probed just now: wait out the spacing once, then try again.
        this.lastProbe = performance.now();
        this.requestProbe(true);
        return;
      }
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
      clearTimeout(this.probeTimer);
      this.probeTimer = setTimeout(() => {
        this.forgetProbe();
        this.message('La comprobación ha caducado (2 minutos). Vuelva a comprobar la Station.', 'error');
      }, PROBE_VALID_MS);
      renderStatus(); // the network rows are read again: the bridge now knows the Station's network
      $('confirmed').focus();
    },

    forgetProbe() {
      clearTimeout(this.probeTimer);
      this.probe = null;
      $('password').value = '';
      renderStatus();
    },

    async connect() {
      if (!this.probe) return; // the form is only shown with a probe
      // The button stays enabled so that a press without the confirmation is answered, not lost.
      if (!$('confirmed').checked) {
        this.message('Marque antes la casilla: confirme que el PC está en la Wi-Fi de la Station que tiene delante.',
          'error');
        $('confirmed').focus();
        return;
      }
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
        this.accepted = true;
        this.forgetProbe();
        // The panel's state line takes over as soon as the link reports; until then, say what happened.
        if (this.loggedIn()) this.message('', 'info');
        else this.message('Credenciales aceptadas. Conectando con la Station…', 'ok');
        return;
      }
      // Form errors leave the probe valid; any other refusal needs a new probe.
      if (answer.body !== 'Invalid operator credentials') this.forgetProbe();
      this.message(answer.error, 'error');
    },

    async disconnect() {
      const answer = await withBusy($('disconnect'), () => manage('POST', 'disconnect'));
      if (answer.ok && !this.loggedIn()) this.message('Station desconectada.', 'ok');
      else if (answer.ok) this.message('Desconectando la Station…', 'info');
      else this.message(answer.error, 'error');
    },
  };

  // ---------------------------------------------------------------------------------------------------------
  // Session link and QR code (operator only)

  const session = {
    known: false, // a hello has told the link on the current connection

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

    // What the last hello said: the session link, or null when there is none.
    show(url, hours) {
      this.known = true;
      if (typeof url === 'string' && url !== '') {
        $('session-hours').textContent = Number.isInteger(hours)
          ? `Válido ${hours} horas desde que se creó, salvo que pida uno nuevo.` : '';
        if (url !== page.sessionUrl) {
          page.sessionUrl = url;
          const link = $('session-url');
          link.href = url;
          link.textContent = url;
          const qr = $('qr');
          const image = qrImage(url);
          qr.hidden = image === null;
          if (image) qr.src = image;
        }
      } else {
        page.sessionUrl = null;
      }
      this.render();
    },

    // Without a connection the page no longer knows the link or the spectators: it says so instead.
    render() {
      const known = this.known && page.socketOpen;
      // What an action did ("Enlace renovado…") is no longer news once the PC is out of reach.
      if (!known && !$('session-message').hidden) this.message('', 'info');
      const ready = known && typeof page.sessionUrl === 'string';
      $('session-ready').hidden = !ready;
      $('session-none').hidden = ready;
      setText($('session-none'), !known ? unknownStateText()
        : 'Todavía no hay enlace: aparecerá aquí cuando elija la red del público (paso 2).');
      const status = page.status;
      const viewers = $('viewers');
      viewers.hidden = !status;
      if (status) {
        const count = status.clients - (status.operator_connected ? 1 : 0);
        setText(viewers, `Espectadores conectados: ${count} (máximo ${status.limit - 1}).`);
      }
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
  // Until the bridge knows the Station's address it assumes the default one, so a Station network elsewhere
  // would look fit for spectators: nothing is offered before step 1.
  const STATION_FIRST = 'Primero compruebe la Station (paso 1): hasta entonces no se sabe cuál de estas redes es ' +
    'la suya, y esa nunca debe ir al público.';

  // The Windows firewall's profile of the venue network, as Windows names it for the operator.
  const FIREWALL_PROFILES = { public: 'red pública', private: 'red privada', domain: 'red de dominio' };
  const FIREWALL_ERRORS = {
    'Firewall change declined': 'El firewall no se cambió: Windows no recibió el permiso de administrador.',
    'Firewall not changed': 'No se pudo cambiar el Firewall de Windows. Inténtelo de nuevo o pida ayuda al administrador del PC.',
    'Nothing to change in the firewall': 'El firewall ya no bloquea a los espectadores.',
    'The firewall is only changed on Windows': 'En este sistema el firewall no se cambia desde aquí.',
    'Firewall prompt not answered': 'Nadie respondió al aviso de administrador en 2 minutos: el firewall no se ' +
      'cambió. Pulse el botón para intentarlo de nuevo.',
    'Firewall change already waiting for Windows': 'Ya se está esperando el permiso de Windows: responda al aviso ' +
      'de administrador en el PC.',
    'Firewall managed elsewhere': 'El firewall de este PC no se gestiona desde aquí: no hay nada que cambiar.',
  };
  const FIREWALL_WAITING = 'Esperando el permiso de Windows: acepte el aviso de administrador en el PC. Si no ' +
    'aparece delante, pulse el botón que parpadea en la barra de tareas. Se espera hasta 2 minutos; mientras ' +
    'tanto el crono, los espectadores y el resto de esta página siguen funcionando.';

  // What the operator must know when the firewall keeps the spectators out; empty when it does not (or
  // nothing is known).
  function firewallWarning(firewall) {
    if (firewall && firewall.inbound === 'managed') {
      if (firewall.reason === 'third_party') {
        const product = firewall.product ? ` (${firewall.product})` : '';
        return `Las conexiones entrantes de este PC las controla otro firewall${product}, no el de Windows: ` +
          'desde aquí no se puede saber si los móviles podrán abrir el enlace. Si no pueden, permita la entrada ' +
          'a Pistavolo PC en ese programa.';
      }
      return 'El Firewall de Windows de este PC lo gestiona su organización (directiva de grupo): un cambio hecho ' +
        'aquí no tendría efecto y desde aquí no se puede saber si los móviles podrán abrir el enlace. Si no ' +
        'pueden, pida al administrador del PC que permita la entrada a Pistavolo PC.';
    }
    if (!firewall || firewall.inbound !== 'blocked') return '';
    const profile = FIREWALL_PROFILES[firewall.profile] || firewall.profile;
    if (firewall.reason === 'block_all') {
      return `El Firewall de Windows bloquea todas las conexiones entrantes en esta red (${profile}): los móviles ` +
        'no podrán abrir el enlace. Desactive «Bloquear todas las conexiones entrantes» en Seguridad de Windows › ' +
        'Firewall y protección de red.';
    }
    if (!firewall.fixable) {
      return `Una regla del Firewall de Windows bloquea las conexiones entrantes en esta red (${profile}): los ` +
        'móviles no podrán abrir el enlace. Pida al administrador del PC que la quite.';
    }
    return `El Firewall de Windows bloquea a los espectadores en esta red (${profile}): los móviles no podrán ` +
      'abrir el enlace hasta que se permita la entrada a Pistavolo PC.';
  }

  const network = {
    timer: 0,
    loading: false,
    again: false, // a refresh was asked for while one was running
    stale: false, // the data must be read again at the next status
    data: null, // the last network data
    located: false, // whether the data was read while the bridge knew where the Station is
    requestedLocated: false, // the same for the last request sent

    build() {
      $('network-refresh').addEventListener('click', () => this.refresh());
      $('settings-wifi').addEventListener('click', (event) => this.openSettings(event.currentTarget, 'wifi'));
      $('settings-ethernet').addEventListener('click', (event) => this.openSettings(event.currentTarget, 'ethernet'));
      $('network-firewall-fix').addEventListener('click', (event) => this.allowFirewall(event.currentTarget));
    },

    message(text, kind) {
      showMessage($('network-message'), text, kind);
    },

    startRefresh() {
      if (this.timer) return;
      this.timer = setInterval(() => {
        if (document.visibilityState === 'visible' && page.socketOpen) this.refresh();
      }, NETWORK_REFRESH_MS);
    },

    stop() {
      clearInterval(this.timer);
      this.timer = 0;
    },

    async refresh() {
      if (this.loading) {
        this.again = true;
        return;
      }
      this.loading = true;
      const located = station.located();
      this.requestedLocated = located;
      const answer = await manage('GET', 'network');
      this.loading = false;
      if (answer.ok) {
        this.data = answer.data;
        this.located = located;
        this.render();
      } else {
        this.message(answer.error, 'error');
      }
      if (this.again) {
        this.again = false;
        this.refresh();
      }
    },

    // Called on every status: a Station found or let go changes which rows are the Station's.
    renderState() {
      const located = station.located();
      if (page.socketOpen && page.status &&
          (this.stale || (this.data && located !== this.requestedLocated))) {
        this.stale = false;
        this.refresh();
      }
      const known = this.data !== null && page.socketOpen;
      const state = $('network-state');
      state.hidden = known;
      setText(state, unknownStateText());
      $('network-rows').hidden = !known;
      $('network-issue').hidden = !known || !this.issueText();
    },

    issueText() {
      const data = this.data;
      if (!data) return '';
      const issue = Array.isArray(data.issues) ? data.issues[0] : undefined;
      if (!issue) return '';
      if (!this.located && issue === 'sharing_not_started') return STATION_FIRST;
      return ISSUE_TEXTS[issue] || issue;
    },

    render() {
      const data = this.data;
      const rows = Array.isArray(data.interfaces) ? data.interfaces : [];
      const list = $('network-rows');
      list.replaceChildren(...rows.map((row) => this.rowElement(row, data)));
      setText($('network-issue'), this.issueText());
      $('network-change-hint').hidden = !(data.selected && data.desktop === true &&
        rows.some((row) => row.eligible && row.id !== data.selected));
      const settings = data.desktop === true && data.open_settings === true;
      $('settings-wifi').hidden = !settings;
      $('settings-ethernet').hidden = !settings;
      this.renderFirewall(data.firewall);
      this.renderState();
    },

    renderFirewall(firewall) {
      const warning = firewallWarning(firewall);
      $('network-firewall').hidden = !warning;
      setText($('network-firewall-text'), warning);
      const fixable = Boolean(warning) && firewall.fixable === true;
      $('network-firewall-fix').hidden = !fixable;
      $('network-firewall-hint').hidden = !fixable;
    },

    async allowFirewall(button) {
      this.message(FIREWALL_WAITING, 'info');
      const answer = await withBusy(button, () => manage('POST', 'firewall'));
      if (!answer.ok) {
        this.message(FIREWALL_ERRORS[answer.body] || answer.error, 'error');
        if (answer.status === 409) this.refresh();
        return;
      }
      this.data = answer.data;
      this.located = station.located();
      this.render();
      const stillBlocked = firewallWarning(answer.data.firewall) !== '';
      this.message(stillBlocked
        ? 'Windows aceptó el cambio, pero el firewall sigue bloqueando a los espectadores en esta red.'
        : 'Firewall de Windows: los espectadores ya pueden conectarse.', stillBlocked ? 'error' : 'ok');
    },

    // Why a row cannot be chosen, or null when it can.
    rowBlocker(row, data) {
      if (!row.eligible) return 'Es la red de la Station: el público nunca la usa.';
      if (!this.located) return 'Se podrá elegir después de comprobar la Station (paso 1).';
      if (data.desktop === false) {
        return 'La red del público se fijó al arrancar el programa (--lan-ip): para usar esta, reinícielo con su dirección.';
      }
      return null;
    },

    rowElement(row, data) {
      const selected = row.id === data.selected;
      const item = element('li', 'net-row' + (selected ? ' net-selected' : '') + (row.eligible ? '' : ' net-ineligible'));
      const text = element('div', 'net-text');
      text.append(element('span', 'net-name', `${KIND_LABELS[row.kind] || 'Red'} · ${row.name}`),
        element('span', 'net-address', row.address));
      item.append(text);
      const blocker = selected ? null : this.rowBlocker(row, data);
      if (selected) {
        item.append(element('span', 'badge badge-ok', 'En uso para el público'));
      } else if (!row.eligible) {
        item.append(element('span', 'badge badge-warn', 'Red de la Station: no apta'));
      } else if (!blocker) {
        const choose = element('button', 'secondary', data.selected ? 'Cambiar a esta red' : 'Usar esta red');
        choose.type = 'button';
        choose.addEventListener('click', () => this.choose(choose, row.id));
        item.append(choose);
      }
      if (blocker) item.append(element('p', 'net-why', blocker));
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
      this.data = answer.data;
      this.located = station.located();
      this.render();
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
  // Keeping the screen on
  //
  // The operator's page (on this PC's loopback address, a secure context) holds a screen wake lock while a
  // Station is logged in; spectators' pages hold one while they follow the trial. Browsers offer the lock only
  // to secure contexts, so the spectators' plain-HTTP pages on phones play a tiny muted video instead, which
  // phones' browsers treat as something being watched. A browser that refuses both simply lets the screen
  // sleep: nothing breaks, and the page claims nothing.

  const awake = {
    lock: null, // the held WakeLockSentinel
    requesting: false,
    lockRefused: false, // refused while visible: not asked again until the page is seen again (operator) or ever (spectators, who use the video)
    video: null,
    starting: false, // a play() of the video is under way
    needsTap: false, // the browser plays the video only after a gesture
    videoFailed: false, // the video cannot play here, even after a tap
    hintClosed: false,

    build() {
      $('awake-hint-close').addEventListener('click', () => {
        this.hintClosed = true;
        this.renderHint();
      });
      // The first tap (or key) starts the video where the browser waits for a gesture.
      for (const type of ['click', 'touchend', 'keydown']) {
        document.addEventListener(type, () => {
          if (this.needsTap && this.video) this.playVideo(true);
        }, true);
      }
    },

    wanted() {
      if (page.finished) return false;
      return isOperator() ? page.socketOpen && station.loggedIn() : true;
    },

    lockOffered() {
      return Boolean(navigator.wakeLock) && typeof navigator.wakeLock.request === 'function';
    },

    // Called on every change of the connection or the link, and when the page is seen again.
    update() {
      if (!this.wanted()) {
        this.releaseLock();
        if (this.video) this.video.pause();
      } else if (document.visibilityState === 'visible') {
        // Hidden pages lose the lock and the video anyway; both are taken again when the page is seen.
        if (this.lockOffered() && !this.lockRefused) this.takeLock();
        else if (!isOperator()) this.playVideo(false);
      }
      this.renderHint();
    },

    onVisible() {
      if (isOperator()) this.lockRefused = false;
      this.update();
    },

    async takeLock() {
      if (this.lock || this.requesting) return;
      this.requesting = true;
      let lock = null;
      try {
        lock = await navigator.wakeLock.request('screen');
      } catch {
        // Refused (a browser setting, battery saver, a page not in front): asked again only later.
        if (document.visibilityState === 'visible') this.lockRefused = true;
      }
      this.requesting = false;
      if (lock && !this.wanted()) {
        lock.release().catch(() => {});
      } else if (lock) {
        this.lock = lock;
        lock.addEventListener('release', () => {
          if (this.lock === lock) this.lock = null;
        });
      }
      if (!lock) this.update();
    },

    releaseLock() {
      const lock = this.lock;
      this.lock = null;
      if (lock) lock.release().catch(() => {});
    },

    buildVideo() {
      const video = document.createElement('video');
      video.className = 'awake-video';
      video.muted = true;
      video.defaultMuted = true;
      video.playsInline = true;
      video.setAttribute('playsinline', '');
      video.setAttribute('aria-hidden', 'true');
      video.setAttribute('disablepictureinpicture', '');
      video.setAttribute('disableremoteplayback', '');
      video.tabIndex = -1;
      for (const [name, type] of [['stay-awake.webm', 'video/webm'], ['stay-awake.mp4', 'video/mp4']]) {
        const source = document.createElement('source');
        source.src = '/static/' + name;
        source.type = type;
        video.append(source);
      }
      // Looped here rather than with the loop attribute, during which Safari lets the screen sleep.
      video.addEventListener('timeupdate', () => {
        if (video.duration - video.currentTime < 1) video.currentTime = 0;
      });
      video.addEventListener('ended', () => {
        video.currentTime = 0;
        if (this.wanted()) this.playVideo(false);
      });
      document.body.append(video);
      this.video = video;
    },

    // fromGesture: called inside a tap, when the browser lets a video start.
    playVideo(fromGesture) {
      if (!this.video) this.buildVideo();
      const video = this.video;
      if (!video.paused || this.starting || this.videoFailed || (this.needsTap && !fromGesture)) return;
      this.starting = true;
      video.play().then(() => {
        this.starting = false;
        this.needsTap = false;
        if (!this.wanted()) video.pause();
        this.renderHint();
      }, (error) => {
        this.starting = false;
        const name = error && error.name;
        if (name === 'AbortError') return; // paused meanwhile
        // Only a missing gesture is worth a tap; any other failure, or a tap that did not help, leaves the
        // screen to its own settings.
        this.needsTap = name === 'NotAllowedError' && !fromGesture;
        this.videoFailed = !this.needsTap;
        this.renderHint();
      });
    },

    renderHint() {
      $('awake-hint').hidden = isOperator() || !this.needsTap || this.hintClosed || !this.wanted();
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

  timeFit.start();
  awake.build();
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    onVisible();
    awake.onVisible();
  });
  setRole(page.role);
  buildFullscreen();
  commands.build();
  station.build();
  session.build();
  network.build();
  renderStatus();
  openSocket();
})();
