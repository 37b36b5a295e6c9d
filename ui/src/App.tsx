import type { ReactElement } from 'react';

/**
 * The application frame. It holds the header bar with the logo; the motor choice, the tabs and the
 * tab pages join it as they are built.
 */
export function App(): ReactElement {
  return (
    <div className="app">
      <header className="bar">
        <h1>
          <img src="./pelmora-logo.svg" alt="Pelmora" />
        </h1>
      </header>
    </div>
  );
}
