import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { apiRequest } from '../api/apiRequest';
import { currentUserQuery } from '../api/currentUser';
import { ServicePath } from '../api/serviceContract';
import { QueryKeys } from '../api/queryKeys';
import { Screen } from '../components/Screen';
import { Link, navigate, projectPath } from '../router';

interface Project {
  id: string | number;
  name: string;
  description?: string | null;
}

// The queries take no abort signal on purpose: when the session has ended, the
// request that found out moves the page to sign-in, and its error toast should
// still say why once the dashboard is gone.

function ProjectList() {
  const projects = useQuery({
    queryKey: QueryKeys.projectList,
    queryFn: () => apiRequest<Project[]>(ServicePath.projects),
  });

  if (projects.isPending) return <p className="status-line">Loading your projects…</p>;
  if (projects.isError) return <p className="status-line">Your projects couldn’t be loaded.</p>;
  const list = Array.isArray(projects.data) ? projects.data : [];
  return (
    <>
      <ul id="project-list" className="project-list">
        {list.map((project) => (
          <li key={project.id} className="project">
            <Link to={projectPath(String(project.id))} className="project-name">
              {project.name}
            </Link>
            {project.description && <span className="project-description">{project.description}</span>}
          </li>
        ))}
      </ul>
      {list.length === 0 && <p className="status-line">You have no projects yet.</p>}
    </>
  );
}

function AccountBar() {
  const queryClient = useQueryClient();
  const me = useQuery(currentUserQuery);
  const signOut = useMutation({
    mutationFn: () => apiRequest(ServicePath.logout, { method: 'POST' }),
    onSuccess: () => {
      // The cached projects and user belong to the session that just ended.
      queryClient.clear();
      navigate('/login');
    },
  });

  return (
    <div className="account">
      {me.data && (
        <span className="account-user">
          Signed in as <strong id="current-user">{me.data.email}</strong>
        </span>
      )}
      <button
        type="button"
        className="button"
        onClick={() => signOut.mutate()}
        disabled={signOut.isPending}
      >
        {signOut.isPending ? 'Signing out…' : 'Sign out'}
      </button>
    </div>
  );
}

export function DashboardScreen() {
  return (
    <Screen id="dashboard" title="Dashboard" lead="Your projects" wide>
      <AccountBar />
      <section className="panel" aria-label="Projects">
        <ProjectList />
      </section>
      <p className="footer-link">
        <Link to="/agents">Connect an agent on this computer</Link>
      </p>
    </Screen>
  );
}
