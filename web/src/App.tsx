import { QueryClientProvider } from '@tanstack/react-query';
import { useState } from 'react';
import { createQueryClient } from './api/queryClient';
import { resolveRoute, usePathname } from './router';
import { BillingScreen } from './screens/BillingScreen';
import { DashboardScreen } from './screens/DashboardScreen';
import { LoginScreen } from './screens/LoginScreen';
import { NotFoundScreen } from './screens/NotFoundScreen';
import { OnboardingScreen } from './screens/OnboardingScreen';
import { StartScreen } from './screens/StartScreen';
import { Toaster } from './toast/Toaster';
import { ToastStore } from './toast/toastStore';

function Screen() {
  const path = usePathname();
  switch (resolveRoute(path)) {
    case 'start':
      return <StartScreen />;
    case 'login':
      return <LoginScreen />;
    case 'dashboard':
      return <DashboardScreen />;
    case 'billing':
      return <BillingScreen />;
    case 'onboarding':
      return <OnboardingScreen />;
    case 'notFound':
      return <NotFoundScreen path={path} />;
  }
}

export function App() {
  const [toasts] = useState(() => new ToastStore());
  const [queryClient] = useState(() => createQueryClient(toasts.show));
  return (
    <QueryClientProvider client={queryClient}>
      <Screen />
      <Toaster store={toasts} />
    </QueryClientProvider>
  );
}
