// Project activity that looks like a team at work: runs in which several agents take turns, each with a
// plan, steps that start and finish, a streamed answer and the work items it touched. Runs start on demand
// (POST /dev/projects/:id/activity) and, when an interval is set, on a timer for a project picked in turn.
// Every finished answer on a project's stream is kept, so the project's conversation can be read back.
import { randomBytes } from 'node:crypto';
import { HttpError, badRequest, readJson, sendData } from './http.js';
import { accessibleProject, findProject } from './projects.js';

const kMaxMessages = 200;

// The team's turns in one run: who works, on which node, the plan, the steps, and the answer.
const kTurns = [
  {
    role: 'PRODUCT_MANAGER',
    node: 'draft_prd',
    plan: ['Read the product context', 'Draft the requirements', 'Check them with the reviewer'],
    steps: [
      { kind: 'read', title: 'Reading the product context' },
      { kind: 'tool', title: 'Searching past decisions' },
      { kind: 'write', title: 'Writing the PRD' },
    ],
    answer: 'The PRD draft is ready: saved cards, a one-page review and guest checkout, with the open questions listed at the end.',
    items: [{ type: 'story.created', title: 'Pay with a saved card' }],
  },
  {
    role: 'ARCHITECT',
    node: 'design_architecture',
    plan: ['Read the PRD', 'Sketch the services', 'Write the decision record'],
    steps: [
      { kind: 'read', title: 'Reading the PRD' },
      { kind: 'tool', title: 'Comparing two payment gateways' },
      { kind: 'write', title: 'Writing the decision record' },
    ],
    answer: 'I propose one checkout service behind the existing gateway; the decision record explains the trade-offs.',
    items: [{ type: 'decision.opened', title: 'Which payment gateway' }],
  },
  {
    role: 'DEVELOPER',
    node: 'build_attempt',
    plan: ['Check out the branch', 'Write the change', 'Run the checks'],
    steps: [
      { kind: 'shell', title: 'git checkout -b checkout-saved-cards' },
      { kind: 'edit', title: 'Editing src/checkout/review.ts' },
      { kind: 'shell', title: 'Running the test suite' },
    ],
    answer: 'The change is written and all 214 checks pass. The review page now loads in one request.',
    items: [{ type: 'task.status_changed', title: 'Saved cards on the review page' }],
  },
  {
    role: 'QA',
    node: 'qa_review',
    plan: ['Read the change', 'Try the edge cases', 'Report'],
    steps: [
      { kind: 'read', title: 'Reading the change' },
      { kind: 'tool', title: 'Trying an expired card' },
      { kind: 'tool', title: 'Trying a declined payment' },
    ],
    answer: 'Reviewed: no blocking issues. Two small suggestions are left as comments on the story.',
    items: [{ type: 'comment.created', title: 'Show the card’s last four digits' }],
  },
];

const newId = (prefix) => `${prefix}_${randomBytes(5).toString('hex')}`;

// Splits an answer into pieces of a few words, as a model streams it.
function pieces(text, wordsPerPiece = 3) {
  const words = text.split(' ');
  const result = [];
  for (let i = 0; i < words.length; i += wordsPerPiece) {
    const last = i + wordsPerPiece >= words.length;
    result.push(words.slice(i, i + wordsPerPiece).join(' ') + (last ? '' : ' '));
  }
  return result;
}

// The events of one run, in order, as [type, actor role, payload] without ids or times.
export function teamRunScript(runId, conversationId, turnCount = kTurns.length, firstTurn = 0) {
  const script = [
    ['run.queued', 'ORCHESTRATOR', { runId }],
    ['run.started', 'ORCHESTRATOR', { runId }],
  ];
  for (let n = 0; n < turnCount; n += 1) {
    const turn = kTurns[(firstTurn + n) % kTurns.length];
    const { role } = turn;
    script.push(['agent.started', role, { runId, role, node: turn.node }]);
    script.push(['agent.plan', role, { runId, role, steps: turn.plan, currentStep: 0 }]);
    turn.steps.forEach((step, index) => {
      // Agents report a tool call by its raw id first, then by what it does.
      if (index === 0) script.push(['agent.progress', role, { runId, role, kind: 'tool', title: `toolu_${runId.slice(-6)}${n}`, status: null }]);
      script.push(['agent.progress', role, { runId, role, kind: step.kind, title: step.title, status: null }]);
      script.push(['agent.progress', role, { runId, role, kind: step.kind, title: step.title, status: 'done' }]);
      script.push(['agent.step', role, { runId, role, currentStep: Math.min(index + 1, turn.plan.length - 1) }]);
    });
    for (const delta of pieces(turn.answer)) {
      script.push(['message.delta', role, { runId, conversationId, role, delta }]);
    }
    const message = { id: `msg_${runId}_${n + 1}`, conversationId, role, content: turn.answer };
    script.push(['message.completed', role, { runId, conversationId, message }]);
    for (const item of turn.items) {
      script.push([item.type, role, { runId, title: item.title, id: `${item.type.split('.')[0]}_${runId}_${n + 1}` }]);
    }
    script.push(['agent.completed', role, { runId, role }]);
  }
  script.push(['run.completed', 'ORCHESTRATOR', { runId }]);
  return script;
}

export class TeamActivity {
  #hub;
  #projectIds;
  #intervalMs;
  #paceMs;
  #timers = new Set();
  #messages = new Map(); // project id → finished messages, oldest first
  #nextProject = 0;
  #nextTurn = 0;

  constructor({ hub, projectIds, intervalMs = 0, paceMs = 600 }) {
    this.#hub = hub;
    this.#projectIds = projectIds;
    this.#intervalMs = intervalMs;
    this.#paceMs = paceMs;
    hub.observe((projectId, event) => this.#keepMessage(projectId, event));
  }

  start() {
    if (this.#intervalMs <= 0) return;
    const timer = setInterval(() => {
      const projectId = this.#projectIds[this.#nextProject % this.#projectIds.length];
      this.#nextProject += 1;
      this.startRun(projectId);
    }, this.#intervalMs);
    timer.unref();
    this.#timers.add(timer);
  }

  close() {
    for (const timer of this.#timers) {
      clearInterval(timer);
      clearTimeout(timer);
    }
    this.#timers.clear();
  }

  // Plays one run on the project's stream, one event per pace (answers stream faster); answers the run id.
  startRun(projectId, { turns = 2, paceMs = this.#paceMs } = {}) {
    const runId = newId('run');
    const script = teamRunScript(runId, `conv_${projectId}`, turns, this.#nextTurn);
    this.#nextTurn += turns;
    const base = { correlationId: runId, aggregate: { type: 'run', id: runId } };
    let index = 0;
    const next = () => {
      const [type, role, payload] = script[index];
      this.#hub.publish(projectId, { ...base, type, actor: { role }, payload });
      index += 1;
      if (index === script.length) return;
      const pause = type === 'message.delta' ? Math.ceil(paceMs / 4) : paceMs;
      const timer = setTimeout(() => {
        this.#timers.delete(timer);
        next();
      }, pause);
      timer.unref();
      this.#timers.add(timer);
    };
    next();
    return { runId, events: script.length };
  }

  messages(projectId) {
    return this.#messages.get(projectId) ?? [];
  }

  #keepMessage(projectId, event) {
    if (event.type !== 'message.completed') return;
    const message = event.payload?.message;
    if (!message || typeof message !== 'object' || typeof message.id !== 'string') return;
    const list = this.#messages.get(projectId) ?? [];
    if (list.some((kept) => kept.id === message.id)) return;
    list.push({ ...message, createdAt: event.createdAt });
    if (list.length > kMaxMessages) list.shift();
    this.#messages.set(projectId, list);
  }
}

export function registerActivityRoutes(router, { auth, activity, addDev }) {
  router.add('GET', '/api/v1/projects/:id/conversations', ({ req, res, params }) => {
    const project = accessibleProject(auth.requireUser(req), params.id);
    sendData(res, 200, [{ id: `conv_${project.id}`, projectId: project.id, title: 'Team chat' }]);
  });

  router.add('GET', '/api/v1/projects/:id/conversations/:conversationId/messages', ({ req, res, params }) => {
    const project = accessibleProject(auth.requireUser(req), params.id);
    if (params.conversationId !== `conv_${project.id}`) throw new HttpError(404, 'NOT_FOUND', 'This conversation doesn’t exist.');
    const messages = activity.messages(project.id);
    sendData(res, 200, messages, { total: messages.length });
  });

  // Starts a run of the team now: {turns?: 1..8, paceMs?: 0..10000}.
  addDev('POST', '/projects/:id/activity', async ({ req, res, params }) => {
    const project = findProject(params.id);
    if (!project) throw new HttpError(404, 'NOT_FOUND', 'This project doesn’t exist.');
    const body = await readJson(req);
    const turns = body.turns ?? 2;
    const paceMs = body.paceMs ?? undefined;
    if (!Number.isInteger(turns) || turns < 1 || turns > 8) throw badRequest('turns must be a whole number from 1 to 8.');
    if (paceMs !== undefined && (!Number.isInteger(paceMs) || paceMs < 0 || paceMs > 10000)) {
      throw badRequest('paceMs must be a whole number of milliseconds from 0 to 10000.');
    }
    sendData(res, 202, activity.startRun(project.id, { turns, paceMs }));
  });
}
