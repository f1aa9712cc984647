import { AppShell, Avatar, Badge, Burger, Group, Indicator, Menu, NavLink, Progress, ScrollArea, Stack, Text, Tooltip, UnstyledButton } from "@mantine/core";
import { useDisclosure } from "@mantine/hooks";
import { useQueryClient } from "@tanstack/react-query";
import { Activity, ChevronRight, LogOut, WifiOff } from "lucide-react";
import { Suspense, useState } from "react";
import { Link, Outlet, useLocation, useNavigate } from "react-router";
import { api } from "../api/client";
import { ROLE_LABEL } from "../api/roles";
import { LiveStreams, useLiveState, useLiveTasks } from "../events/live";
import { markSignedOut, useAccount } from "../query/session";
import { TaskLogWindow } from "../tasks/TaskLogWindow";
import { isLive } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";
import { PageSkeleton } from "./PageSkeleton";
import { isActive, navFor } from "./nav";
import classes from "./AppLayout.module.css";

export function AppLayout() {
  const { role } = useAccount();
  return (
    <LiveStreams role={role}>
      <Shell />
    </LiveStreams>
  );
}

function Shell() {
  const [opened, { toggle, close }] = useDisclosure(false);
  const { role } = useAccount();
  const location = useLocation();
  const taskWindow = useTaskWindow();
  return (
    <AppShell
      header={{ height: 52 }}
      navbar={{ width: 220, breakpoint: "sm", collapsed: { mobile: !opened } }}
      padding="md"
    >
      <AppShell.Header className={classes.header}>
        <Group h="100%" px="md" justify="space-between" wrap="nowrap">
          <Group gap="sm" wrap="nowrap">
            <Burger opened={opened} onClick={toggle} hiddenFrom="sm" size="sm" aria-label={opened ? "Close navigation" : "Open navigation"} />
            <Text component={Link} to="/" fw={700} className={classes.brand}>
              Tavrinx
            </Text>
          </Group>
          <Group gap="xs" wrap="nowrap">
            <ConnectionBadge />
            <LiveTaskIndicator onOpen={taskWindow.open} />
            <AccountMenu />
          </Group>
        </Group>
      </AppShell.Header>
      <AppShell.Navbar p="xs" aria-label="Main navigation">
        <ScrollArea type="never">
          <Stack gap={2}>
            {navFor(role).map((e) => (
              <NavLink
                key={e.path}
                component={Link}
                to={e.path}
                label={e.label}
                leftSection={<e.icon size={18} aria-hidden />}
                active={isActive(e, location.pathname)}
                aria-current={isActive(e, location.pathname) ? "page" : undefined}
                onClick={close}
              />
            ))}
          </Stack>
        </ScrollArea>
      </AppShell.Navbar>
      <AppShell.Main>
        <Suspense fallback={<PageSkeleton />}>
          <Outlet />
        </Suspense>
      </AppShell.Main>
      {taskWindow.openId !== null && <TaskLogWindow taskId={taskWindow.openId} onClose={taskWindow.close} />}
    </AppShell>
  );
}

function ConnectionBadge() {
  const live = useLiveState();
  const down = live.general === "retrying" || live.tasks === "retrying";
  if (!down) return null;
  return (
    <Tooltip label="Live updates are paused; the panel is being reached again.">
      <Badge color="orange" variant="light" leftSection={<WifiOff size={12} aria-hidden />} role="status">
        Reconnecting
      </Badge>
    </Tooltip>
  );
}

function LiveTaskIndicator({ onOpen }: { onOpen: (id: number) => void }) {
  const running = useLiveTasks().filter((t) => isLive(t.status));
  const [open, setOpen] = useState(false);
  return (
    <Menu opened={open} onChange={setOpen} position="bottom-end" width={300} withinPortal>
      <Menu.Target>
        <Tooltip label={running.length ? `${running.length} running task${running.length > 1 ? "s" : ""}` : "No running tasks"} disabled={open}>
          <UnstyledButton className={classes.iconButton} aria-label={`Running tasks: ${running.length}`} data-testid="live-tasks">
            <Indicator label={running.length} size={16} disabled={running.length === 0} offset={4}>
              <Activity size={20} aria-hidden className={running.length ? classes.pulse : undefined} />
            </Indicator>
          </UnstyledButton>
        </Tooltip>
      </Menu.Target>
      <Menu.Dropdown>
        <Menu.Label>Running tasks</Menu.Label>
        {running.length === 0 && (
          <Text size="sm" c="dimmed" px="sm" py={6}>
            Nothing is running.
          </Text>
        )}
        {running.slice(0, 8).map((t) => (
          <Menu.Item key={t.id} onClick={() => onOpen(t.id)} rightSection={<ChevronRight size={14} aria-hidden />}>
            <Text size="sm" truncate>
              {t.desc}
            </Text>
            <Progress value={t.percent} size="xs" mt={4} aria-label={`${t.desc}: ${t.percent}%`} />
            <Text size="xs" c="dimmed" truncate>
              {t.stage || t.status} · {t.percent}%
            </Text>
          </Menu.Item>
        ))}
        <Menu.Divider />
        <Menu.Item component={Link} to="/tasks">
          All tasks
        </Menu.Item>
      </Menu.Dropdown>
    </Menu>
  );
}

function AccountMenu() {
  const { user, role } = useAccount();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const signOut = async () => {
    setBusy(true);
    try {
      await api.logout();
    } catch {
      // The session is forgotten here either way; the server drops it too.
    }
    markSignedOut(qc);
    navigate("/login", { replace: true });
  };
  return (
    <Menu position="bottom-end" width={220} withinPortal>
      <Menu.Target>
        <UnstyledButton className={classes.account} aria-label={`Account menu of ${user.username}`} data-testid="account-menu">
          <Group gap={8} wrap="nowrap">
            <Avatar size={28} radius="xl" color="blue">
              {user.username.slice(0, 2).toUpperCase()}
            </Avatar>
            <Text size="sm" fw={500} visibleFrom="xs" truncate maw={140}>
              {user.username}
            </Text>
          </Group>
        </UnstyledButton>
      </Menu.Target>
      <Menu.Dropdown>
        <Menu.Label>
          {user.username} · {ROLE_LABEL[role]}
        </Menu.Label>
        <Menu.Item leftSection={<LogOut size={16} aria-hidden />} onClick={() => void signOut()} disabled={busy}>
          Sign out
        </Menu.Item>
      </Menu.Dropdown>
    </Menu>
  );
}
