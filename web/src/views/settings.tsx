import { Card, Group, SimpleGrid, Stack, Text, ThemeIcon, Title, UnstyledButton } from "@mantine/core";
import { KeyRound, Layers, Mail, ScrollText, Server, SlidersHorizontal, type LucideIcon } from "lucide-react";
import { Link } from "react-router";
import { mayOpen } from "../app/nav";
import { useAccount } from "../query/session";

interface Page {
  path: string;
  title: string;
  hint: string;
  icon: LucideIcon;
}

const PAGES: readonly Page[] = [
  { path: "/settings/general", title: "General", hint: "Domain, session address locks and the default ISO quota.", icon: SlidersHorizontal },
  { path: "/settings/smtp", title: "SMTP", hint: "The outgoing mail server, and a test mail to yourself.", icon: Mail },
  { path: "/settings/api-access", title: "API access", hint: "API keys of the accounts, each for one client address.", icon: KeyRound },
  { path: "/settings/plans", title: "Plans", hint: "Named sets of resource limits for new VMs and containers.", icon: Layers },
  { path: "/settings/server-pools", title: "Server pools", hint: "Named groups of nodes that VMs are placed in.", icon: Server },
  { path: "/settings/logs", title: "Logs", hint: "Sign-ins, VM and container actions, disk alerts and tasks.", icon: ScrollText },
];

export default function SettingsView() {
  const { role } = useAccount();
  const pages = PAGES.filter((p) => mayOpen(p.path, role));
  return (
    <Stack gap="md">
      <Title order={1} size="h3">
        Settings
      </Title>
      <SimpleGrid cols={{ base: 1, sm: 2 }}>
        {pages.map((p) => (
          <UnstyledButton key={p.path} component={Link} to={p.path} aria-label={p.title}>
            <Card withBorder padding="md" h="100%">
              <Group wrap="nowrap" align="flex-start">
                <ThemeIcon variant="light" size={36} radius="md">
                  <p.icon size={18} aria-hidden />
                </ThemeIcon>
                <div>
                  <Text fw={600}>{p.title}</Text>
                  <Text size="sm" c="dimmed">
                    {p.hint}
                  </Text>
                </div>
              </Group>
            </Card>
          </UnstyledButton>
        ))}
      </SimpleGrid>
    </Stack>
  );
}
