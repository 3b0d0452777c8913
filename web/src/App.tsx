import { resolveRoute, usePathname } from './router';
import { DashboardScreen } from './screens/DashboardScreen';
import { LoginScreen } from './screens/LoginScreen';
import { NotFoundScreen } from './screens/NotFoundScreen';
import { StartScreen } from './screens/StartScreen';

export function App() {
  const path = usePathname();
  switch (resolveRoute(path)) {
    case 'start':
      return <StartScreen />;
    case 'login':
      return <LoginScreen />;
    case 'dashboard':
      return <DashboardScreen />;
    case 'notFound':
      return <NotFoundScreen path={path} />;
  }
}
