import { Button, Center, Loader, Stack, Text } from "@mantine/core";
import { lazy, Suspense, useState, type ReactNode } from "react";
import { createBrowserRouter, Navigate, Outlet, RouterProvider, useLocation, useParams } from "react-router";
import { ErrorState } from "../components/states";
import { useAccount, useSession } from "../query/session";
import { AppLayout } from "./AppLayout";
import { ErrorBoundary } from "./ErrorBoundary";
import { mayOpen } from "./nav";
import { PageSkeleton } from "./PageSkeleton";

// One lazily loaded module per view.
const LoginView = lazy(() => import("../views/login"));
const DashboardView = lazy(() => import("../views/dashboard"));
const TasksView = lazy(() => import("../views/tasks"));
const NotFoundView = lazy(() => import("../views/notfound"));
const UsersView = lazy(() => import("../views/users"));
const UserView = lazy(() => import("../views/user"));
const SettingsView = lazy(() => import("../views/settings"));
const GeneralSettingsView = lazy(() => import("../views/settings-general"));
const SmtpSettingsView = lazy(() => import("../views/settings-smtp"));
const PlansView = lazy(() => import("../views/plans"));
const ServerPoolsView = lazy(() => import("../views/server-pools"));
const ProfileView = lazy(() => import("../views/profile"));
const ApiAccessView = lazy(() => import("../views/api-access"));
const IPPoolsView = lazy(() => import("../views/ip-pools"));
const IPv4PoolView = lazy(() => import("../views/ip-pool-v4"));
const IPv6PoolView = lazy(() => import("../views/ip-pool-v6"));
const NodesView = lazy(() => import("../views/nodes"));
const NodeView = lazy(() => import("../views/node"));
const SyslogView = lazy(() => import("../views/syslog"));
const TemplatesView = lazy(() => import("../views/templates"));
const VMsView = lazy(() => import("../views/vms"));
const NewVMView = lazy(() => import("../views/vm-new"));
const VMView = lazy(() => import("../views/vm"));
const ISOsView = lazy(() => import("../views/isos"));
const BackupsView = lazy(() => import("../views/backups"));
const ContainersView = lazy(() => import("../views/containers"));
const ContainerCreateView = lazy(() => import("../views/container-create"));
const ContainerView = lazy(() => import("../views/container"));
const ContainerRegistriesView = lazy(() => import("../views/container-registries"));
const ContainerConsoleView = lazy(() => import("../views/container-console"));
const VmTerminalView = lazy(() => import("../views/vm-terminal"));
const VmVncView = lazy(() => import("../views/vm-vnc"));
const LogsView = lazy(() => import("../views/settings-logs"));

// Everything below needs a signed-in account; anyone else is sent to sign in
// and brought back to the same address afterwards.
function RequireSession() {
  const session = useSession();
  const location = useLocation();
  if (session.isPending) {
    return (
      <Center mih="100dvh">
        <Loader size="sm" aria-label="Loading" />
      </Center>
    );
  }
  if (session.isError) {
    return (
      <Center mih="100dvh" p="md">
        <Stack maw={420}>
          <ErrorState error={session.error} what="your session" onRetry={() => void session.refetch()} />
        </Stack>
      </Center>
    );
  }
  if (!session.data.authenticated || !session.data.user) {
    const here = location.pathname + location.search;
    const to = here === "/" ? "/login" : `/login?next=${encodeURIComponent(here)}`;
    return <Navigate to={to} replace />;
  }
  return <Outlet />;
}

// A view the account's role may not use is not shown, even when its address
// is typed in: the navigation table decides, as it does for the menu.
function ForRoles({ view, children }: { view: string; children: ReactNode }) {
  const { role } = useAccount();
  if (!mayOpen(view, role)) return <NotFoundView />;
  return <>{children}</>;
}

function Fallback() {
  return (
    <Center mih="60vh">
      <Stack align="center" gap="xs">
        <Text>This page could not be shown.</Text>
        <Button variant="default" onClick={() => window.location.reload()}>
          Reload
        </Button>
      </Stack>
    </Center>
  );
}

// The panel's earlier addresses of one VM, node or account (/vm/web1), still
// in bookmarks and mails: each moves to the view's address of today, its
// query and fragment kept, without leaving the old one in the history.
function MovedTo({ base }: { base: string }) {
  const { name = "" } = useParams();
  const { search, hash } = useLocation();
  return <Navigate to={`${base}/${encodeURIComponent(name)}${search}${hash}`} replace />;
}

export const oldPaths = [
  { path: "vm/:name", element: <MovedTo base="/vms" /> },
  { path: "node/:name", element: <MovedTo base="/nodes" /> },
  { path: "user/:name", element: <MovedTo base="/users" /> },
];

export const routes = [
  {
    path: "/login",
    element: (
      <Suspense fallback={null}>
        <LoginView />
      </Suspense>
    ),
  },
  {
    element: <RequireSession />,
    children: [
      {
        element: <AppLayout />,
        children: [
          { index: true, element: <DashboardView /> },
          { path: "tasks", element: <TasksView /> },
          { path: "vms", element: <VMsView /> },
          { path: "vms/new", element: <ForRoles view="/vms/new"><NewVMView /></ForRoles> },
          { path: "vms/:name", element: <VMView /> },
          { path: "isos", element: <ForRoles view="/isos"><ISOsView /></ForRoles> },
          { path: "backups", element: <ForRoles view="/backups"><BackupsView /></ForRoles> },
          { path: "users", element: <ForRoles view="/users"><UsersView /></ForRoles> },
          { path: "users/:name", element: <ForRoles view="/users"><UserView /></ForRoles> },
          { path: "settings", element: <ForRoles view="/settings"><SettingsView /></ForRoles> },
          { path: "settings/general", element: <ForRoles view="/settings/general"><GeneralSettingsView /></ForRoles> },
          { path: "settings/smtp", element: <ForRoles view="/settings/smtp"><SmtpSettingsView /></ForRoles> },
          { path: "settings/plans", element: <ForRoles view="/settings/plans"><PlansView /></ForRoles> },
          { path: "profile", element: <ProfileView /> },
          { path: "vms/:name/terminal", element: <VmTerminalView /> },
          { path: "vms/:name/vnc", element: <VmVncView /> },
          { path: "ip-pools", element: <ForRoles view="/ip-pools"><IPPoolsView /></ForRoles> },
          { path: "ip-pools/ipv4/:id", element: <ForRoles view="/ip-pools"><IPv4PoolView /></ForRoles> },
          { path: "ip-pools/ipv6/:id", element: <ForRoles view="/ip-pools"><IPv6PoolView /></ForRoles> },
          { path: "nodes", element: <ForRoles view="/nodes"><NodesView /></ForRoles> },
          { path: "nodes/:host", element: <ForRoles view="/nodes"><NodeView /></ForRoles> },
          { path: "containers", element: <ForRoles view="/containers"><ContainersView /></ForRoles> },
          { path: "containers/new", element: <ForRoles view="/containers/new"><ContainerCreateView /></ForRoles> },
          { path: "containers/registries", element: <ForRoles view="/containers/registries"><ContainerRegistriesView /></ForRoles> },
          { path: "containers/:name", element: <ForRoles view="/containers"><ContainerView /></ForRoles> },
          { path: "containers/:name/console", element: <ForRoles view="/containers"><ContainerConsoleView /></ForRoles> },
          { path: "syslog", element: <ForRoles view="/syslog"><SyslogView /></ForRoles> },
          { path: "templates", element: <ForRoles view="/templates"><TemplatesView /></ForRoles> },
          { path: "settings/api-access", element: <ForRoles view="/settings/api-access"><ApiAccessView /></ForRoles> },
          { path: "settings/server-pools", element: <ForRoles view="/settings/server-pools"><ServerPoolsView /></ForRoles> },
          // The settings logs, and the panel's own page addresses of VM
          // creation and node registration.
          { path: "settings/logs", element: <ForRoles view="/settings/logs"><LogsView /></ForRoles> },
          { path: "vm/create", element: <ForRoles view="/vms/new"><NewVMView /></ForRoles> },
          { path: "node/add", element: <ForRoles view="/nodes"><NodesView register /></ForRoles> },
          ...oldPaths,
          { path: "*", element: <NotFoundView /> },
        ],
      },
    ],
  },
];

export function App() {
  const [router] = useState(() => createBrowserRouter(routes));
  return (
    <ErrorBoundary fallback={<Fallback />}>
      <Suspense fallback={<PageSkeleton />}>
        <RouterProvider router={router} />
      </Suspense>
    </ErrorBoundary>
  );
}

