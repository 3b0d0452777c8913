// Texts of the desktop hooks, in one place.

export const GateText = {
  starting: 'Starting Orvane…',
  updating: 'Updating Orvane…',
} as const;

export const BannerText = {
  appHeading: (version: string) => `Orvane ${version} is ready`,
  uiHeading: 'A new version of Orvane is ready',
  appBody: 'Restart to finish updating. It also applies the next time you open Orvane.',
  uiBody: "Reload to get the latest screens. Save anything you're typing first.",
  later: 'Later',
  restart: 'Restart',
  reload: 'Reload',
  applying: 'Updating…',
} as const;

export const PanelText = {
  // The computer this runs on is a Linux desktop, whatever name a shared text once gave it.
  checking: 'Checking this computer…',
  connect: (name: string) => `Connect ${name}`,
  planLine: (account: string, plans: string, product: string) => `Your ${account} plan (${plans}) via ${product}`,
  connected: 'Connected',
  disconnect: 'Disconnect',
  setupFailed: 'Setup failed.',
  tryAgain: 'Try again',
  cancel: 'Cancel',
  gettingReady: 'Getting ready',
  installing: (product: string) => `Installing ${product}`,
  signingIn: (account: string) => `Signing in with ${account}`,
  connecting: 'Connecting to Orvane',
  finishSignIn: (account: string) =>
    `Finish signing in with your ${account} account in your browser, then come back here.`,
  openSignIn: 'Open the sign-in page again',
  codePlaceholder: (account: string) => `${account} showed you a code? Paste it here`,
  send: 'Send',
  actionFailed: 'Something went wrong. Try again.',
  showManual: 'Set it up manually with a terminal',
  hideManual: 'Hide manual setup',
} as const;

export const PermissionText = {
  region: 'Your agent is waiting for approval',
  more: (count: number) => `+${count} more waiting`,
  authHeading: (service: string) => `Connect ${service}`,
  authText: (agent: string, service: string, device: string) =>
    `${agent} needs you to sign in to ${service} once, so it can put the work there. Sign-in opens in a new tab; your agent on ${device} keeps the access, Orvane never sees it.`,
  signIn: (service: string) => `Sign in to ${service}`,
  skip: 'Skip for now',
  heading: (agent: string, label: string) => `${agent} wants to ${label}`,
  waits: (device: string) => `On ${device}. It waits for your answer.`,
  allow: 'Allow',
  alwaysAllow: 'Always allow',
  alwaysTooltip: (agent: string, label: string) => `Don’t ask again when ${agent} wants to ${label}`,
  deny: 'Deny',
  answerFailed: 'Couldn’t send your answer. Try again.',
  defaultAgent: 'Your agent',
  defaultService: 'the service',
} as const;

export const SignInText = {
  providerUnavailable: (provider: string) => `${provider} login isn’t available yet. Use your email for now.`,
  unexpectedUrl: 'Unexpected sign-in URL',
  continueInBrowser: (provider: string) => `Continue in your browser to log in with ${provider}.`,
  startFailed: (provider: string) => `Couldn’t start ${provider} login. Please try again.`,
  startedElsewhere: 'This login was started elsewhere. Please try again from this window.',
  expired: 'Login expired. Please try again.',
} as const;

export const PairingText = {
  label: 'Pairing code',
  placeholder: 'XXXX-XXXX',
  ask: (device: string) => `Connect “${device}”?`,
  approve: 'Connect this machine',
  cancel: 'Cancel',
  alreadyUsed: 'This code was already used.',
  unusable: 'This code can’t be used.',
  paired: (device: string) => `${device} is paired.`,
  online: 'Online',
  waiting: 'Waiting for the bridge to connect…',
  hint: (command: string) =>
    `Codes last 10 minutes. Run your connect command again (for example ${command}) for a new one, or check what you typed.`,
} as const;

export const HandOffText = {
  openRouterElsewhere: 'This connection was started in another window. Please try again here.',
} as const;
