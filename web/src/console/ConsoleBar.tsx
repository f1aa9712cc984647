import { Button, Group, Text } from "@mantine/core";
import { RotateCw } from "lucide-react";
import { LEAVE_KEYS } from "./leave";

// The line above a console: its state (read out as it changes), how to
// leave it by keyboard, and a way to connect again when it is not connected.
export function ConsoleBar({ state, text, failed, what, onReconnect }: { state: string; text: string; failed: boolean; what: string; onReconnect?: () => void }) {
  return (
    <Group justify="space-between" gap="xs" wrap="wrap">
      <Text size="sm" role="status" aria-live="polite" data-testid="console-state" data-state={state} c={failed ? "red" : undefined}>
        {text}
      </Text>
      <Group gap="xs">
        <Text size="xs" c="dimmed">
          {LEAVE_KEYS} leaves the {what}
        </Text>
        {onReconnect && (
          <Button size="xs" variant="default" leftSection={<RotateCw size={14} aria-hidden />} onClick={onReconnect}>
            Reconnect
          </Button>
        )}
      </Group>
    </Group>
  );
}
