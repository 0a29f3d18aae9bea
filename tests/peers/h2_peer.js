// An HTTP/2-only TLS peer for the gateway client's tests (Node's built-in
// http2 module, no HTTP/1.1 fallback). Usage: node h2_peer.js KEY CERT ANSWER
// where ANSWER is a JSON file {"status": n, "headers": {...}, "body": "..."}.
// Prints {"port": n} once listening, then one JSON line per request:
// {"alpn", "session", "rawHeaders": [name, value, ...], "body"}.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [keyFile, certFile, answerFile] = process.argv.slice(2);
const answer = JSON.parse(fs.readFileSync(answerFile, 'utf8'));
const server = http2.createSecureServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  allowHTTP1: false,
});

let sessions = 0;
server.on('session', (session) => { session.peerId = ++sessions; });
server.on('stream', (stream, headers, flags, rawHeaders) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    process.stdout.write(JSON.stringify({
      alpn: stream.session.alpnProtocol,
      session: stream.session.peerId,
      rawHeaders,
      body: Buffer.concat(chunks).toString('latin1'),
    }) + '\n');
    stream.respond(Object.assign({ ':status': answer.status }, answer.headers));
    stream.end(answer.body);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
