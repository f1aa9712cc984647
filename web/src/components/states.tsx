// The designed states every view uses: loading (skeletons), empty (what to do
// next), error (the envelope's message and what to do), refused (403: why).

import { Alert, Button, Center, Group, Skeleton, Stack, Text, ThemeIcon, Title } from "@mantine/core";
import { CircleAlert, Inbox, Lock, RotateCw } from "lucide-react";
import type { ReactNode } from "react";
import { ApiError, errorMessage } from "../api/envelope";

export function TableSkeleton({ rows = 6 }: { rows?: number }) {
  return (
    <Stack gap="xs" role="status" aria-busy="true" aria-label="Loading">
      <Skeleton height={28} radius="sm" />
      {Array.from({ length: rows }, (_, i) => (
        <Skeleton key={i} height={22} radius="sm" opacity={1 - i * 0.1} />
      ))}
    </Stack>
  );
}

export function EmptyState({ title, hint, action }: { title: string; hint?: string; action?: ReactNode }) {
  return (
    <Center py="xl">
      <Stack align="center" gap="xs" maw={420}>
        <ThemeIcon size={44} radius="xl" variant="light" color="gray">
          <Inbox size={22} aria-hidden />
        </ThemeIcon>
        <Title order={4}>{title}</Title>
        {hint && (
          <Text c="dimmed" ta="center" size="sm">
            {hint}
          </Text>
        )}
        {action}
      </Stack>
    </Center>
  );
}

export function isRefusal(e: unknown): e is ApiError {
  return e instanceof ApiError && e.status === 403;
}

export function ErrorState({ error, onRetry, what }: { error: unknown; onRetry?: () => void; what: string }) {
  if (isRefusal(error)) {
    return (
      <Alert color="orange" variant="light" icon={<Lock size={18} aria-hidden />} title={`You cannot see ${what}`} role="alert">
        <Text size="sm">{error.message}</Text>
        <Text size="sm" c="dimmed" mt={4}>
          Ask an administrator if you need access.
        </Text>
      </Alert>
    );
  }
  const network = error instanceof ApiError && (error.kind === "network" || error.status >= 500);
  return (
    <Alert color="red" variant="light" icon={<CircleAlert size={18} aria-hidden />} title={`Could not load ${what}`} role="alert">
      <Text size="sm">{errorMessage(error)}</Text>
      <Group mt="sm" gap="xs">
        {onRetry && (
          <Button size="xs" variant="default" leftSection={<RotateCw size={14} aria-hidden />} onClick={onRetry}>
            Try again
          </Button>
        )}
        {network && (
          <Text size="xs" c="dimmed">
            The panel may be restarting; this usually passes within a minute.
          </Text>
        )}
      </Group>
    </Alert>
  );
}
