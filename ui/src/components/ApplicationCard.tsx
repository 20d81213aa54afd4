import { Button, Card, Center, Space, Title } from '@mantine/core';
import type { ApplicationMeta } from '../records';
import { AppIcon } from './AppIcon';

interface ApplicationCardProps {
  entry: ApplicationMeta;
  open: () => void;
}

export function ApplicationCard({ entry, open }: ApplicationCardProps) {
  return (
    <Card withBorder radius="md" padding="md" w={256} h={360} style={{ cursor: 'pointer', flexShrink: 0 }} onClick={open}>
      <Card.Section style={{ flexShrink: 0 }}>
        <AppIcon appId={entry.id} />
      </Card.Section>
      {/* A long name wraps and gives up what does not fit, never the room of the button below. */}
      <Card.Section style={{ flex: '1 1 0', minHeight: 0, overflow: 'hidden' }}>
        <Title order={3} ta="center" c="cyan-blue" className="wraps-anywhere">
          {entry.display_name}
        </Title>
      </Card.Section>
      <Space h="sm" style={{ flexShrink: 0 }} />
      {/* Only the button opens from this section: the card's own click stops here. */}
      <Card.Section style={{ flexShrink: 0 }} onClick={(event) => event.stopPropagation()}>
        <Center>
          <Button size="sm" onClick={open}>
            開く
          </Button>
        </Center>
      </Card.Section>
    </Card>
  );
}
