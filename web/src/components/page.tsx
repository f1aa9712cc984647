import { Anchor, Box, Group, Stack, Text, Title } from "@mantine/core";
import { ArrowLeft } from "lucide-react";
import type { ReactNode } from "react";
import { Link } from "react-router";

// The head of a page below another: a way back, the title, a line of help
// and the page's main action.
export function SubPage({ back, backLabel, title, hint, action, children }: { back: string; backLabel: string; title: string; hint?: string; action?: ReactNode; children: ReactNode }) {
  return (
    <Stack gap="md">
      <Anchor component={Link} to={back} size="sm">
        <Group gap={4}>
          <ArrowLeft size={14} aria-hidden /> {backLabel}
        </Group>
      </Anchor>
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            {title}
          </Title>
          {hint && (
            <Text size="sm" c="dimmed">
              {hint}
            </Text>
          )}
        </Box>
        {action}
      </Group>
      {children}
    </Stack>
  );
}
