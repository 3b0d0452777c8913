import { apiRequest } from './apiRequest';
import { QueryKeys } from './queryKeys';
import { ServicePath, type ServiceUser } from './serviceContract';

/** The signed-in user, shared by every screen that shows who is signed in or on which plan. */
export const currentUserQuery = {
  queryKey: QueryKeys.currentUser,
  queryFn: () => apiRequest<ServiceUser>(ServicePath.me),
};
