// Setting up an agent by hand, in a terminal: what the manual instructions
// and the pairing screen's hint show.

/** The service's production API origin; the bridge uses it unless told otherwise. */
export const PRODUCTION_API_ORIGIN = 'https://api.orvane.io';

/** The API origin of this build's environment, set at build time (empty: production). */
const BUILD_BRIDGE_SERVER: string = import.meta.env.VITE_ORVANE_BRIDGE_SERVER ?? '';

export function bridgeCommand(argument: string, serverOrigin: string = BUILD_BRIDGE_SERVER): string {
  const origin = serverOrigin.replace(/\/+$/, '');
  const server = origin !== '' && origin !== PRODUCTION_API_ORIGIN ? ` --server ${origin}` : '';
  return `npx orvane-bridge ${argument}${server}`;
}

export interface ManualStep {
  title: string;
  text?: string;
  commands: string[];
}

export interface ManualAgent {
  id: string;
  name: string;
  vendor: string;
  steps: ManualStep[];
}

export const LAST_STEP: ManualStep = {
  title: 'Approve, then keep it running',
  text: 'The first time, the terminal prints a link and a code: open it, check the code matches, and click Connect this machine. The bridge then connects by itself. Leave the terminal open while your team works; next time, the same command connects straight away.',
  commands: [],
};

export function manualAgents(serverOrigin?: string): ManualAgent[] {
  const command = (argument: string) => bridgeCommand(argument, serverOrigin);
  return [
    {
      id: 'claude',
      name: 'Claude Code',
      vendor: 'Anthropic',
      steps: [
        {
          title: 'Install Claude Code and sign in',
          text: 'Then type /login in it and follow the steps.',
          commands: ['npm install -g @anthropic-ai/claude-code', 'claude'],
        },
        { title: 'Connect Claude Code', text: 'Run this in any folder.', commands: [command('claude')] },
        LAST_STEP,
      ],
    },
    {
      id: 'codex',
      name: 'Codex',
      vendor: 'OpenAI',
      steps: [
        { title: 'Install Codex and sign in', commands: ['npm install -g @openai/codex', 'codex login'] },
        { title: 'Connect Codex', text: 'Run this in any folder.', commands: [command('codex')] },
        LAST_STEP,
      ],
    },
    {
      id: 'gemini',
      name: 'Gemini CLI',
      vendor: 'Google',
      steps: [
        { title: 'Install Gemini CLI and sign in', commands: ['npm install -g @google/gemini-cli', 'gemini'] },
        { title: 'Connect Gemini CLI', text: 'Run this in any folder.', commands: [command('gemini')] },
        LAST_STEP,
      ],
    },
    {
      id: 'other',
      name: 'Other agent',
      vendor: 'Any ACP agent',
      steps: [
        {
          title: 'Check your agent speaks ACP',
          text: 'Any agent that speaks the Agent Client Protocol over standard input and output works. Sign it in first.',
          commands: [],
        },
        {
          title: 'Pair this machine',
          text: 'Opens a link to approve this computer. Once per machine.',
          commands: [command('login')],
        },
        {
          title: 'Connect with your agent’s command',
          commands: [command('connect --agent-command "my-agent --acp"')],
        },
        LAST_STEP,
      ],
    },
  ];
}
