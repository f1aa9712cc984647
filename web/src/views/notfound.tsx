import { Button, Stack, Text, Title } from "@mantine/core";
import { Link } from "react-router";

export default function NotFoundView() {
  return (
    <Stack gap="sm" maw={480} py="xl">
      <Title order={1} size="h3">
        Page not found
      </Title>
      <Text c="dimmed">There is no page at this address, or it is not available to your account.</Text>
      <Button component={Link} to="/" variant="default" w="fit-content">
        Go to the dashboard
      </Button>
    </Stack>
  );
}
