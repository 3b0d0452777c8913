// A fake agent speaking the Agent Client Protocol on its standard input and output: it answers initialize and
// session/new, and on session/prompt echoes the prompt, asks for permission once, then reports the chosen option
// as its message and ends the turn.
const rl = require('node:readline').createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
const say = (text) =>
  send({ method: 'session/update', params: { sessionId: 's1', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } } });
let promptId = null;
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method === 'initialize') send({ id: m.id, result: { protocolVersion: 1 } });
  else if (m.method === 'session/new') send({ id: m.id, result: { sessionId: 's1' } });
  else if (m.method === 'session/prompt') {
    promptId = m.id;
    say('asked: ' + m.params.prompt[0].text + '\n');
    send({
      id: 900,
      method: 'session/request_permission',
      params: {
        sessionId: 's1',
        toolCall: { title: 'Run npm test', kind: 'execute' },
        options: [
          { optionId: 'yes', name: 'Allow', kind: 'allow_once' },
          { optionId: 'no', name: 'Reject', kind: 'reject_once' },
        ],
      },
    });
  } else if (m.id === 900) {
    say('permission: ' + m.result.outcome.optionId);
    send({ id: promptId, result: { stopReason: 'end_turn' } });
  }
});
