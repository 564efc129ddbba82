// A small MCP server over standard streams for the client's tests. Every line
// it receives is appended to $LOG; $MODE and the called tool's name choose how
// it misbehaves.
const fs = require('fs');
const mode = process.env.MODE || '';
const log = process.env.LOG;
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
let pendingLate = null;
let waiting = null;  // a call that waits for answers to our own requests

let buf = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  let nl;
  while ((nl = buf.indexOf(10)) >= 0) {
    const line = buf.subarray(0, nl).toString('utf8');
    buf = buf.subarray(nl + 1);
    onLine(line);
  }
});
process.stdin.on('end', () => process.exit(0));

function onLine(line) {
  if (log) fs.appendFileSync(log, line + '\n');
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (waiting && m.id !== undefined && m.method === undefined) {
    waiting.answers.push(m);
    if (waiting.answers.length === 3) {
      send({ jsonrpc: '2.0', id: waiting.id, result: { content: [{ type: 'text', text: JSON.stringify(waiting.answers) }] } });
      waiting = null;
    }
    return;
  }
  if (m.method === 'initialize') {
    if (mode === 'no-init') return;
    if (mode === 'slow-init') {
      setTimeout(() => send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: {}, serverInfo: { name: 'peer', version: '1' } } }), 700);
      return;
    }
    if (mode === 'banner') process.stdout.write('Starting server v1.0...\n');
    send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: {}, serverInfo: { name: 'peer', version: '1' } } });
    return;
  }
  if (m.method === 'notifications/initialized') {
    if (mode === 'exit-after-init') process.exit(0);
    return;
  }
  if (m.method === 'tools/list') {
    send({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'echo', inputSchema: { type: 'object' } }] } });
    return;
  }
  if (m.method !== 'tools/call') return;
  const text = (t) => send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: t }] } });
  const args = m.params.arguments || {};
  switch (m.params.name) {
    case 'echo':
      if (pendingLate !== null) {
        send({ jsonrpc: '2.0', id: pendingLate, result: { content: [{ type: 'text', text: 'late' }] } });
        pendingLate = null;
      }
      return text('echo:' + (args.message || ''));
    case 'noise':
      process.stdout.write('not json\n{"jsonrpc":"2.0","method":"notifications/message"}\n[1,2\n');
      return text('after noise');
    case 'ask':
      waiting = { id: m.id, answers: [] };
      send({ jsonrpc: '2.0', id: 'r1', method: 'roots/list' });
      send({ jsonrpc: '2.0', id: 7, method: 'ping' });
      send({ jsonrpc: '2.0', id: 'u1', method: 'sampling/createMessage', params: {} });
      return;
    case 'late':
      pendingLate = m.id;
      return;
    case 'hang':
      return;
    case 'chatty':
      // Never answers, but keeps talking: a progress note every 10 ms. It
      // leaves after 20 s, so a client it can hold fails its test instead of
      // hanging it.
      setInterval(() => send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progress: 1 } }), 10);
      setTimeout(() => process.exit(0), 20000);
      return;
    case 'slow':
      fs.appendFileSync(log, `start ${m.id} ${Date.now()}\n`);
      setTimeout(() => {
        fs.appendFileSync(log, `end ${m.id} ${Date.now()}\n`);
        text('slow done');
      }, 100);
      return;
    case 'die':
      process.exit(3);
    case 'not-utf8':
      process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
      return;
    case 'long-line': {
      const piece = Buffer.alloc(1 << 20, 0x61);
      let left = 52;
      const more = () => {
        while (left > 0) {
          left--;
          if (!process.stdout.write(piece)) return process.stdout.once('drain', more);
        }
      };
      return more();
    }
    case 'flood': {
      // The answer, then ~96 MB of messages that nobody waits for.
      text('flooding');
      const note = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message', params: { data: 'x'.repeat(1 << 16) } }) + '\n';
      let left = 1500;
      const more = () => {
        while (left > 0) {
          left--;
          if (!process.stdout.write(note)) return process.stdout.once('drain', more);
        }
        process.stdout.write('', () => fs.appendFileSync(log, 'FLOOD DONE\n'));
      };
      return more();
    }
  }
}
