import { apiRequest } from './apiRequest';
import { ServicePath, type ServiceUser } from './serviceContract';

/** The signed-in user, shared by every screen that shows who is signed in or on which plan. */
export const currentUserQuery = {
  queryKey: ['auth', 'me'],
  queryFn: () => apiRequest<ServiceUser>(ServicePath.me),
};
