import { QueryClientProvider } from '@tanstack/react-query';
import { useEffect, useState, type ReactNode } from 'react';
import { createQueryClient } from './api/queryClient';
import { SignedInLayout } from './components/SignedInLayout';
import { installExternalLinkHandler } from './desktop/externalLinks';
import { LaunchGate } from './desktop/LaunchGate';
import { UpdateBanner } from './desktop/UpdateBanner';
import { projectIdOf, resolveRoute, usePathname } from './router';
import { AgentsScreen } from './screens/AgentsScreen';
import { BillingScreen } from './screens/BillingScreen';
import { ConnectAgentScreen } from './screens/ConnectAgentScreen';
import { DashboardScreen } from './screens/DashboardScreen';
import { LoginScreen } from './screens/LoginScreen';
import { NotFoundScreen } from './screens/NotFoundScreen';
import { OnboardingScreen } from './screens/OnboardingScreen';
import { ProjectScreen } from './screens/ProjectScreen';
import { StartScreen } from './screens/StartScreen';
import { Toaster } from './toast/Toaster';
import { ToastStore } from './toast/toastStore';
import { ToastContext } from './toast/useToast';

function CurrentScreen({ desktopHooks }: { desktopHooks: boolean }) {
  const path = usePathname();
  const signedIn = (screen: ReactNode) => <SignedInLayout agentHooks={desktopHooks}>{screen}</SignedInLayout>;
  switch (resolveRoute(path)) {
    case 'start':
      return <StartScreen />;
    case 'login':
      return <LoginScreen />;
    case 'dashboard':
      return signedIn(<DashboardScreen />);
    case 'project':
      return signedIn(<ProjectScreen projectId={projectIdOf(path) ?? ''} />);
    case 'agents':
      return signedIn(<AgentsScreen />);
    case 'connectAgent':
      return signedIn(<ConnectAgentScreen />);
    case 'billing':
      return signedIn(<BillingScreen />);
    case 'onboarding':
      return signedIn(<OnboardingScreen />);
    case 'notFound':
      return <NotFoundScreen path={path} />;
  }
}

export interface AppProps {
  /**
   * The hooks into the desktop application around the screens: the launch
   * gate, the update banner, the handling of external links, and the agent
   * watcher and permission prompts of signed-in screens. Always on in the
   * application; tests of single screens leave them out.
   */
  desktopHooks?: boolean;
}

export function App({ desktopHooks = true }: AppProps) {
  const [toasts] = useState(() => new ToastStore());
  const [queryClient] = useState(() => createQueryClient(toasts.show));

  useEffect(() => (desktopHooks ? installExternalLinkHandler() : undefined), [desktopHooks]);

  const screens = desktopHooks ? (
    <LaunchGate>
      <UpdateBanner />
      <CurrentScreen desktopHooks />
    </LaunchGate>
  ) : (
    <CurrentScreen desktopHooks={false} />
  );
  return (
    <QueryClientProvider client={queryClient}>
      <ToastContext.Provider value={toasts.show}>
        {screens}
        <Toaster store={toasts} />
      </ToastContext.Provider>
    </QueryClientProvider>
  );
}
