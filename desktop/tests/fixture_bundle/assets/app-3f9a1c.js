const root = document.getElementById('app');
const title = document.createElement('h1');
title.textContent = 'fixture page';
root.append(title);
const logo = document.createElement('img');
logo.src = '/logo.png';
root.append(logo);
