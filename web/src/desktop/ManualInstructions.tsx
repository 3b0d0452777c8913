import { useState } from 'react';
import { manualAgents } from './manualSetup';

function CopyableCommand({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(command);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      // Without clipboard access the command can still be selected by hand.
    }
  };
  return (
    <div className="command">
      <code className="command-text">{command}</code>
      <button type="button" className="button button-small" onClick={() => void copy()} aria-label={`Copy ${command}`}>
        {copied ? 'Copied' : 'Copy'}
      </button>
    </div>
  );
}

/** How to connect an agent from a terminal, for computers where the application cannot set it up. */
export function ManualInstructions() {
  const agents = manualAgents();
  const [chosen, setChosen] = useState('claude');
  const agent = agents.find((entry) => entry.id === chosen) ?? agents[0];
  return (
    <section className="manual" aria-labelledby="manual-title">
      <h2 id="manual-title" className="section-title">
        Set up with a terminal
      </h2>
      <div className="choice" role="radiogroup" aria-label="Agent">
        {agents.map((entry) => (
          <label key={entry.id} className={entry.id === agent.id ? 'choice-item choice-chosen' : 'choice-item'}>
            <input
              type="radio"
              name="manual-agent"
              value={entry.id}
              checked={entry.id === agent.id}
              onChange={() => setChosen(entry.id)}
            />
            <span className="choice-name">{entry.name}</span>
            <span className="choice-vendor">{entry.vendor}</span>
          </label>
        ))}
      </div>
      <ol className="manual-steps">
        {agent.steps.map((step) => (
          <li key={step.title} className="manual-step">
            <strong>{step.title}</strong>
            {step.text && <p>{step.text}</p>}
            {step.commands.map((command) => (
              <CopyableCommand key={command} command={command} />
            ))}
          </li>
        ))}
      </ol>
    </section>
  );
}
