import { Title } from '@mantine/core';
import { VERSION } from '../buildSettings';

export function AboutContent() {
  return (
    <Title order={1} ta="center" m="lg">
      {`Vorlenix Launcher v${VERSION}`}
    </Title>
  );
}
