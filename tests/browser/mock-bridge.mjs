// A stand-in for the bridge, for testing the pages alone: a small HTTP server on 127.0.0.1 that serves the
// page and its assets with the bridge's security headers, applies the same Host and Origin rules, and answers
// the management endpoints with canned JSON; plus a mock of the page's WebSocket through Playwright.
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './chromium.mjs';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const CONTENT_SECURITY_POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; " +
  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

const SECURITY_HEADERS = {
  'Cache-Control': 'no-store',
  'Referrer-Policy': 'no-referrer',
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy': CONTENT_SECURITY_POLICY,
};

// The stay-awake videos are made at build time: those of the build in PISTAVOLO_BUILD, or made here once.
let videoFolder;
function stayAwakeVideos() {
  if (!videoFolder) {
    const built = process.env.PISTAVOLO_BUILD && path.resolve(process.env.PISTAVOLO_BUILD, 'static');
    if (built && existsSync(path.join(built, 'stay-awake.mp4')) && existsSync(path.join(built, 'stay-awake.webm'))) {
      videoFolder = built;
    } else {
      videoFolder = mkdtempSync(path.join(tmpdir(), 'pistavolo-videos-'));
      execFileSync(path.join(repository, 'scripts/make-stay-awake-video'), [videoFolder], { stdio: 'ignore' });
    }
  }
  return videoFolder;
}

// The page's files as the build lays them out: static/ plus the QR drawer from npm and the videos.
const ASSETS = {
  'app.js': { file: 'static/app.js', type: 'text/javascript; charset=utf-8' },
  'app.css': { file: 'static/app.css', type: 'text/css; charset=utf-8' },
  'qr-code.js': { file: 'node_modules/qrcode-generator/qrcode.js', type: 'text/javascript; charset=utf-8' },
  'pistavolo-brand.svg': { file: 'static/pistavolo-brand.svg', type: 'image/svg+xml' },
  'stay-awake.mp4': { video: 'stay-awake.mp4', type: 'video/mp4' },
  'stay-awake.webm': { video: 'stay-awake.webm', type: 'video/webm' },
};
const assetPath = (asset) =>
  (asset.video ? path.join(stayAwakeVideos(), asset.video) : path.join(repository, asset.file));

export const PROBE_WARNING = 'Public portal detected, NOT cryptographic identity. ' +
  'Verify the physical Station Wi-Fi before entering credentials.';
export const PROBE_NONCE = 'bm9uY2Utbm9uY2Utbm9uY2Utbm9uY2Ut';

export const STATION_INFO = {
  role: 'Station', hardware: 'K310', firmware: '2.4.1', device_id: 'K310-00A7', boot_id: 'b-17',
};

// A Station state that takes commands.
export const READY_STATE = {
  time: 0, faults: 0, refusals: 0, elimination: 0, p1_enable: 0, p2_enable: 0, p1_time: 0, p2_time: 0,
  command_protocol: 1, control_role: 'operator',
};

export const NETWORK_ROWS = [
  { id: 'eth0|192.168.1.20', name: 'eth0', address: '192.168.1.20', kind: 'ethernet', station_network: false, eligible: true },
  { id: 'enx00e04c|10.20.0.7', name: 'enx00e04c', address: '10.20.0.7', kind: 'ethernet', station_network: false, eligible: true },
  { id: 'wlan0|192.168.4.2', name: 'wlan0', address: '192.168.4.2', kind: 'wifi', station_network: true, eligible: false },
];

export function networkData({ rows = NETWORK_ROWS, selected = rows[0].id, desktop = true, openSettings = true,
  sessionUrl = null } = {}) {
  const row = rows.find((candidate) => candidate.id === selected && candidate.eligible);
  const issues = row ? [] : rows.some((candidate) => candidate.eligible) ? ['sharing_not_started'] : ['no_spectator_network'];
  return {
    interfaces: rows,
    selected: row ? row.id : null,
    address: row ? row.address : null,
    share_ready: Boolean(row),
    station_reachable: true,
    issues,
    desktop,
    open_settings: openSettings,
    session_url: row ? sessionUrl : null,
    firewall: null,
  };
}

export const hello = (role, sessionUrl = null) => ({
  type: 'hello',
  role,
  session_url: role === 'operator' ? sessionUrl : null,
  session_hours: role === 'operator' ? 12 : null,
});

// A status message; `state` is only carried while the link is reported "connected", as the bridge does.
export function status({ link = 'connected', state = READY_STATE, clients = 2, limit = 10, station = STATION_INFO,
  operatorConnected = true } = {}) {
  return {
    type: 'state', link, state: link === 'connected' ? state : null, clients, limit, station,
    operator_connected: operatorConnected,
  };
}

const token = () => randomBytes(32).toString('base64url');

function defaultAnswers() {
  return {
    'POST probe': { json: { probe: PROBE_NONCE, url: 'http://192.168.4.1', warning: PROBE_WARNING } },
    'POST connect': { json: { connecting: true } },
    'POST disconnect': { json: { disconnected: true } },
    'POST rotate': { json: { rotated: true } },
    'GET network': { json: networkData() },
    'POST network': { json: networkData() },
    'POST open-settings': { json: { ok: true, message: 'Se han abierto los ajustes de red.' } },
  };
}

// extraPages: path -> HTML served with the security headers (for checking the test tools themselves).
export async function startMockBridge({ extraPages = {} } = {}) {
  const bridge = {
    adminToken: token(),
    viewerToken: token(),
    answers: defaultAnswers(),
    assetRequests: [], // names of the assets served, in order
    requests: [], // management requests that passed the Host and Origin rules: { method, endpoint, body, contentType }
    origin: '',
    get operatorUrl() { return `${this.origin}/manage/${this.adminToken}`; },
    get spectatorUrl() { return `${this.origin}/session/${this.viewerToken}`; },
    sessionUrl(address = '192.168.1.20') { return `http://${address}:8787/session/${this.viewerToken}`; },
    // answer: { status = 200, json } or { status, text }, or a function of the request body giving one.
    answer(methodAndEndpoint, answer) { this.answers[methodAndEndpoint] = answer; },
    // A new viewer token: the old session page now answers 403 "Session expired".
    revokeSession() { this.viewerToken = token(); },
    requestsTo(endpoint) { return this.requests.filter((request) => request.endpoint === endpoint); },
    // Cuts every connection too: a connection the browser opened ahead of a request would otherwise hold the
    // close until the server's header time limit.
    close() {
      return new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      });
    },
  };

  const server = http.createServer((request, response) => {
    handle(bridge, extraPages, request, response).catch((error) => {
      refuse(response, 500, `500: ${error.message}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  bridge.origin = `http://127.0.0.1:${server.address().port}`;
  return bridge;
}

function refuse(response, status, text) {
  response.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  response.end(text);
}

function send(response, status, type, body) {
  response.writeHead(status, { ...SECURITY_HEADERS, 'Content-Type': type });
  response.end(body);
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function handle(bridge, extraPages, request, response) {
  const host = request.headers.host;
  if (`http://${host}` !== bridge.origin) return refuse(response, 403, 'Unknown Host');
  const origin = request.headers.origin;
  if (origin && origin !== bridge.origin) return refuse(response, 403, 'Foreign Origin');
  if (request.method !== 'GET' && origin !== bridge.origin) return refuse(response, 403, 'Same-origin browser required');

  const pathname = new URL(request.url, bridge.origin).pathname;
  const segments = pathname.split('/').slice(1);
  if (extraPages[pathname] !== undefined) return send(response, 200, 'text/html; charset=utf-8', extraPages[pathname]);

  if (segments[0] === 'static' && segments.length === 2 && request.method === 'GET') {
    const asset = ASSETS[segments[1]];
    if (!asset) return refuse(response, 404, '404: Not Found');
    bridge.assetRequests.push(segments[1]);
    return send(response, 200, asset.type, await readFile(assetPath(asset)));
  }
  if (segments[0] === 'session' && segments.length === 2 && request.method === 'GET') {
    if (segments[1] !== bridge.viewerToken) return refuse(response, 403, 'Session expired');
    return send(response, 200, 'text/html; charset=utf-8', await readFile(path.join(repository, 'static/index.html')));
  }
  if (segments[0] === 'manage' && segments.length >= 2) {
    if (segments[1] !== bridge.adminToken) return refuse(response, 403, 'Management only on this PC');
    if (segments.length === 2 && request.method === 'GET') {
      return send(response, 200, 'text/html; charset=utf-8', await readFile(path.join(repository, 'static/index.html')));
    }
    if (segments.length === 3) {
      const endpoint = segments[2];
      const text = await readBody(request);
      let body = text;
      try {
        body = text ? JSON.parse(text) : undefined;
      } catch { /* recorded as text */ }
      let answer = bridge.answers[`${request.method} ${endpoint}`];
      if (!answer) return refuse(response, 404, '404: Not Found');
      bridge.requests.push({ method: request.method, endpoint, body, contentType: request.headers['content-type'] });
      if (typeof answer === 'function') answer = answer(body);
      const statusCode = answer.status || 200;
      if (answer.json !== undefined) return send(response, statusCode, 'application/json', JSON.stringify(answer.json));
      return refuse(response, statusCode, answer.text);
    }
  }
  return refuse(response, 404, '404: Not Found');
}

// The page's WebSocket, answered by the test instead of a server. Each connection the page opens becomes a
// MockSocket; `connections` lists them in order. With passToServer set, later connections go to the real
// server instead (the mock bridge has no WebSocket, so their opening fails).
export async function routeBridgeSocket(page) {
  const sockets = {
    connections: [],
    passToServer: false,
    nth(index) {
      return until(() => this.connections[index], { what: `WebSocket connection #${index + 1}` });
    },
  };
  await page.routeWebSocket((url) => url.pathname.endsWith('/ws'), (route) => {
    if (sockets.passToServer) route.connectToServer();
    sockets.connections.push(new MockSocket(route));
  });
  return sockets;
}

class MockSocket {
  constructor(route) {
    this.route = route;
    this.url = route.url();
    this.received = [];
    route.onMessage((message) => this.received.push(JSON.parse(message)));
  }

  send(message) {
    this.route.send(JSON.stringify(message));
  }

  close(code, reason) {
    return this.route.close({ code, reason });
  }

  // The count-th message the page has sent on this connection (1-based), once it has arrived.
  waitForMessage(count) {
    return until(() => this.received.length >= count && this.received[count - 1],
      { what: `message #${count} from the page` });
  }
}
